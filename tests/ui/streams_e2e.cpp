// Streams made on the canvas of the real window between two devices, each in its own
// network namespace: A is the program's window under Xvfb driven through WebKitWebDriver,
// B the headless program (the whole application driven by JSON lines) under the host name
// "peer-b", with its own sound server and configuration directory. A aims a sender at B's
// receiver by dragging its handle onto that receiver's row and starts it; B streams back
// to a receiver started on A; node drags and re-arrange are saved; after a restart with an
// unreadable settings.json nothing writes it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../shell/desktop_rig.hpp"
#include "fixtures/env/netns_lab.hpp"
#include "fixtures/rigs/headless_device.hpp"

namespace quorbel::testing {
namespace {

using Json = support::json::Json;
constexpr const char* PEER = "peer-b";

class UiStreamsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = DesktopRig::missing()) GTEST_SKIP() << *why;
    if (auto why = WebDriver::missing()) GTEST_SKIP() << *why;
    if (run_command({"unshare", "--uts", "true"}) != 0) GTEST_SKIP() << "cannot make a UTS namespace (unshare --uts)";
    auto lab = NetnsLab::create(2);
    if (!lab) GTEST_SKIP() << lab.error();
    lab_ = std::move(*lab);
    // A: this process and everything it starts (Xvfb, the bus, the driver, the window).
    lab_->enter(0);
    // B's sound server first: once A's session bus is set, a second server would ask it for
    // the name the first one holds.
    auto pulse = PulseServer::start();
    ASSERT_TRUE(pulse) << pulse.error();
    pulse_b_ = std::move(*pulse);
    ASSERT_TRUE(pulse_b_->load_null_sink("speakers_b", 2));
    rig_ = std::make_unique<DesktopRig>();
    auto started = rig_->start();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(rig_->pulse->load_null_sink("speakers_a", 2));
    auto d = WebDriver::start();
    ASSERT_TRUE(d) << d.error();
    driver_ = std::move(d.value());
    std::filesystem::create_directories(settings_path().parent_path());
    b_ = start_b();
    ASSERT_TRUE(b_);
  }

  void TearDown() override {
    if (driver_) (void)driver_->delete_session();
    if (rig_) end_all(QUORBEL_AUTOMATION_BIN, SIGTERM, 20s);
    if (b_) {
      b_->send({{"tray", "quit"}});
      (void)b_->wait_exit(20s);
    }
  }

  // B under its own host name, with nothing of this process's environment.
  std::unique_ptr<HeadlessDevice> start_b() {
    std::vector<std::string> argv = lab_->exec_prefix(1);
    const auto home = b_home_.path().string();
    for (std::string arg : {"unshare", "--uts", "--", "sh", "-c", "hostname \"$0\" && exec \"$@\""}) argv.push_back(arg);
    argv.push_back(PEER);
    for (std::string arg : {"env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}) argv.push_back(arg);
    argv.push_back("PULSE_SERVER=" + pulse_b_->address());
    argv.push_back("QUORBEL_LOG=warn");
    argv.push_back("HOME=" + home);
    argv.push_back("XDG_CONFIG_HOME=" + home + "/config");
    argv.push_back(QUORBEL_HEADLESS);
    auto process = Subprocess::start(argv, true);
    EXPECT_TRUE(process) << process.error();
    if (!process) return nullptr;
    auto device = std::make_unique<HeadlessDevice>("B", std::move(*process));
    EXPECT_TRUE(device->wait_event("ready")) << "B did not start";
    return device;
  }

  std::filesystem::path settings_path() const { return rig_->home / "config" / "app.quorbel" / "settings.json"; }

  std::string read_settings() const {
    std::ifstream in(settings_path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  Json settings() const { return Json::parse(read_settings(), nullptr, false); }

  ::testing::AssertionResult open() {
    if (auto s = driver_->new_session(QUORBEL_AUTOMATION_BIN, {}); !s) {
      return ::testing::AssertionFailure() << s.error();
    }
    bool ok = wait_for([&] { return js_true("!!(document.querySelector('.react-flow__node') && window.quorbel)"); },
                       30s, 100ms);
    return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "the canvas did not draw";
  }

  // The value of one expression on the page.
  Json js(const std::string& expression, const Json& args = Json::array()) {
    auto r = driver_->execute("return (" + expression + ");", args);
    return r ? *r : Json();
  }
  bool js_true(const std::string& expression, const Json& args = Json::array()) {
    return js(expression, args) == true;
  }

  // The text of the canvas node with this id, "" while there is none.
  std::string node_text(const std::string& id) {
    auto v = js("(function (id) { var n = document.querySelector('.react-flow__node [data-node-id=\"' + id + '\"]');"
                " return n ? n.textContent : ''; })(arguments[0])",
                Json::array({id}));
    return v.is_string() ? v.get<std::string>() : "";
  }

  // The centre of the first element matching the selector inside the node, in viewport pixels.
  std::optional<std::pair<double, double>> centre(const std::string& node, const std::string& selector) {
    auto v = js("(function (id, sel) { var n = document.querySelector('.react-flow__node [data-node-id=\"' + id + '\"]');"
                " var e = n && (sel ? n.querySelector(sel) : n); if (!e) return null;"
                " var r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })"
                "(arguments[0], arguments[1])",
                Json::array({node, selector}));
    if (!v.is_array()) return std::nullopt;
    return std::make_pair(v[0].get<double>(), v[1].get<double>());
  }

  // Clicks the element through the page (a real click event on it).
  bool click(const std::string& node, const std::string& selector) {
    return js_true("(function (id, sel) { var n = document.querySelector('.react-flow__node [data-node-id=\"' + id + '\"]');"
                   " var e = n && n.querySelector(sel); if (!e) return false; e.click(); return true; })"
                   "(arguments[0], arguments[1])",
                   Json::array({node, selector}));
  }
  bool click_button(const std::string& text) {
    return js_true("(function (t) { var b = Array.prototype.find.call(document.querySelectorAll('button, [role=menuitem]'),"
                   " function (e) { return e.textContent.trim().indexOf(t) === 0 || e.getAttribute('aria-label') === t; }); if (!b) return false; b.click();"
                   " return true; })(arguments[0])",
                   Json::array({text}));
  }

  // Returns once the page has run the timers due now: a 0 ms timer set now runs after them.
  bool next_timer_turn() {
    auto r = driver_->execute_async("var done = arguments[arguments.length - 1]; setTimeout(function () { done(true); }, 0);");
    return r && *r == true;
  }

  Json stream_info() {
    auto r = driver_->call_command("get_stream_info");
    return r.value("ok", false) ? r["value"] : Json();
  }

  // Adds an endpoint through the add menu; its id once the store lists it. The dialog the
  // add opens is closed with Done.
  std::string add(const std::string& item, const char* list) {
    auto before = stream_info()[list];
    EXPECT_TRUE(click_button("Add")) << "no Add button";
    EXPECT_TRUE(wait_for([&] { return click_button(item); }, 5s)) << "no " << item << " item";
    std::string id;
    wait_for(
        [&] {
          auto now = stream_info()[list];
          if (!now.is_array() || now.size() <= before.size()) return false;
          id = now.back()["id"].get<std::string>();
          return true;
        },
        10s, 100ms);
    EXPECT_TRUE(wait_for([&] { return js_true("!!document.querySelector('[role=dialog]')"); }, 5s))
        << "the new endpoint's dialog did not open";
    EXPECT_TRUE(click_button("Done"));
    return id;
  }

  std::unique_ptr<NetnsLab> lab_;
  std::unique_ptr<DesktopRig> rig_;
  std::unique_ptr<PulseServer> pulse_b_;
  std::unique_ptr<WebDriver> driver_;
  TempDir b_home_{"quorbel-peer-b"};
  std::unique_ptr<HeadlessDevice> b_;
};

// The receiver row of a device node, by receiver id.
std::string row(const std::string& receiver) { return ".node-row.rx[data-row=\"rx:" + receiver + "\"]"; }

bool whole(const Json& v) { return v.is_number() && std::floor(v.get<double>()) == v.get<double>(); }

TEST_F(UiStreamsE2e, ASenderDraggedOntoTheRowOfAPeersReceiverStreamsAndTheCanvasFollowsBothWays) {
  const std::string node_b = std::string("device:") + PEER;
  // B listens on a receiver named "Speakers".
  Json rx = b_->value("add_receiver", {{"deviceId", nullptr}});
  const std::string rx_b = rx["id"];
  rx["label"] = "Speakers";
  for (auto key : {"running", "inbound_sessions", "inbound_streams", "latency_ms"}) rx.erase(key);
  b_->value("update_receiver", {{"config", rx}});
  ASSERT_TRUE(b_->poll("start_receiver", [](const Json& v) { return v == "Receiver started"; }, 10s, {{"id", rx_b}}));

  ASSERT_TRUE(open());
  ASSERT_TRUE(wait_for([&] { return node_text(node_b).find("Speakers") != std::string::npos; }, 20s, 200ms))
      << "A never drew B's node with its receiver: " << node_text(node_b);

  // A sender added through the menu, its handle dropped on B's receiver row.
  const std::string tx = add("Audio sender", "senders");
  ASSERT_FALSE(tx.empty());
  ASSERT_TRUE(wait_for([&] { return centre(tx, "[data-handle=\"out\"]").has_value(); }, 10s));
  auto from = centre(tx, "[data-handle=\"out\"]");
  auto to = centre(node_b, row(rx_b) + " .react-flow__handle");
  ASSERT_TRUE(from && to) << "no handle on the sender or no row for " << rx_b;
  ASSERT_TRUE(driver_->drag(from->first, from->second, to->first, to->second));
  ASSERT_TRUE(wait_for(
      [&] {
        auto s = settings();
        return s.is_object() && !s["senders"].empty() && s["senders"][0]["target_hostname"] == PEER &&
               s["senders"][0]["target_endpoint_id"] == rx_b;
      },
      10s, 200ms))
      << read_settings();

  ASSERT_TRUE(click(tx, "button.node-action")) << "the sender has no action button";
  EXPECT_TRUE(wait_for([&] { return node_text(tx).find("Streaming") != std::string::npos; }, 20s, 200ms))
      << node_text(tx);
  const std::string label = stream_info()["senders"][0]["label"];
  auto inbound = b_->poll(
      "get_stream_info",
      [&](const Json& info) {
        return info["inbound_sessions"] == 1 && !info["receivers"][0]["inbound_streams"].empty() &&
               info["receivers"][0]["inbound_streams"][0]["sender_label"] == label;
      },
      20s);
  EXPECT_TRUE(inbound) << "B never counted one inbound session from " << label;
  EXPECT_TRUE(wait_for([&] { return js_true("!!document.querySelector('.canvas-edge.send.active')"); }, 10s))
      << "no active send edge";
  EXPECT_TRUE(wait_for([&] { return centre(node_b, row(rx_b) + ".use-active").has_value(); }, 10s))
      << "B's row is not active";

  // B sends to a receiver started on A.
  const std::string rx_a = add("Audio receiver", "receivers");
  ASSERT_FALSE(rx_a.empty());
  ASSERT_TRUE(click(rx_a, "button.node-action"));
  ASSERT_TRUE(wait_for([&] { return stream_info()["receivers"][0]["running"] == true; }, 15s));
  Json tx_b = b_->value("add_sender");
  ASSERT_TRUE(b_->poll("start_sender", [](const Json& v) { return v.is_string(); }, 10s,
                       {{"id", tx_b["id"]}, {"targetIp", lab_->ip(0)}, {"destinationId", rx_a}, {"deviceId", nullptr}}));
  EXPECT_TRUE(wait_for([&] { return node_text(node_b).find(tx_b["label"].get<std::string>()) != std::string::npos; },
                       20s, 200ms))
      << "no sender row on B's node: " << node_text(node_b);
  EXPECT_TRUE(wait_for([&] { return js_true("!!document.querySelector('.canvas-edge.receive.active')"); }, 20s))
      << "no active receive edge";
  EXPECT_TRUE(wait_for(
      [&] {
        auto text = node_text(rx_a);
        return text.find("1 stream · ") != std::string::npos && text.find(" ms") != std::string::npos;
      },
      20s, 200ms))
      << node_text(rx_a);

  // Dragging B's node saves its place in whole numbers; re-arrange saves an empty layout.
  auto at = centre(node_b, ".node-title");
  ASSERT_TRUE(at);
  ASSERT_TRUE(driver_->drag(at->first, at->second, at->first + 43.4, at->second + 27.7));
  ASSERT_TRUE(wait_for(
      [&] {
        auto s = settings();
        return s.is_object() && s["canvas_layout"].contains(node_b);
      },
      10s, 200ms))
      << read_settings();
  const Json place = settings()["canvas_layout"][node_b];
  EXPECT_TRUE(whole(place["x"]) && whole(place["y"])) << place.dump();
  // The canvas swallows the click that ends a drag until the page's next timer turn; a
  // click sent straight after the drag's save would be swallowed with it.
  ASSERT_TRUE(next_timer_turn());
  ASSERT_TRUE(click_button("Rearrange"));
  EXPECT_TRUE(wait_for([&] { return settings()["canvas_layout"] == Json::object(); }, 10s, 200ms))
      << read_settings() << "\nlayer open: " << js_true("!!document.querySelector('[role=dialog]')");

  // B stops "Speakers": its row stops listening.
  b_->value("stop_receiver", {{"id", rx_b}});
  EXPECT_TRUE(wait_for([&] { return centre(node_b, row(rx_b) + ".not-listening").has_value(); }, 20s, 200ms))
      << node_text(node_b);

  // A again, with a settings.json that cannot be read (a directory in its place): adding a
  // sender and dragging a node leave it as it was.
  (void)driver_->delete_session();
  ASSERT_TRUE(end_all(QUORBEL_AUTOMATION_BIN, SIGTERM, 20s));
  std::filesystem::remove(settings_path());
  std::filesystem::create_directory(settings_path());
  std::ofstream(settings_path() / "keep") << "kept";
  ASSERT_TRUE(open());
  ASSERT_TRUE(wait_for([&] { return !node_text(node_b).empty(); }, 20s, 200ms));
  EXPECT_FALSE(add("Audio sender", "senders").empty());
  auto before = centre(node_b, "");
  auto grip = centre(node_b, ".node-title");
  ASSERT_TRUE(before && grip);
  ASSERT_TRUE(driver_->drag(grip->first, grip->second, grip->first + 60, grip->second + 40));
  ASSERT_TRUE(wait_for([&] { auto now = centre(node_b, ""); return now && now->first > before->first + 10; }, 5s))
      << "B's node did not move";
  std::this_thread::sleep_for(2s);  // any save the page would make has been made by now
  EXPECT_TRUE(std::filesystem::is_directory(settings_path()));
  std::string kept;
  std::getline(std::ifstream(settings_path() / "keep"), kept);
  EXPECT_EQ(kept, "kept");
}

}  // namespace
}  // namespace quorbel::testing
