// The X11 clipboard access and its XFixes watch against a private Xvfb, with xclip as the
// other program a user copies and pastes with.
#include "input/clipboard/x11.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/env/xvfb.hpp"
#include "fixtures/probes/clip_tools.hpp"
#include "input/clipboard/desktop.hpp"
#include "input/clipboard/sync.hpp"

namespace clipboard = quorbel::input::clipboard;
using namespace std::chrono_literals;
using quorbel::testing::copy_with;
using quorbel::testing::eventually;
using quorbel::testing::paste_with;
using quorbel::testing::Xvfb;

namespace {

class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Xvfb::missing()) GTEST_SKIP() << *why;
    if (!quorbel::testing::have_program("xclip")) GTEST_SKIP() << "xclip is not installed";
    auto x = Xvfb::start(extra_args());
    ASSERT_TRUE(x) << x.error();
    x_ = std::move(*x);
    display_ = x_->display();
    env_ = [d = display_](const char* name) -> std::optional<std::string> {
      if (std::strcmp(name, "DISPLAY") == 0) return d;
      return std::nullopt;
    };
  }
  virtual std::vector<std::string> extra_args() const { return {}; }

  std::expected<void, std::string> xclip_copy(const std::string& bytes, const std::string& type = "UTF8_STRING") {
    return copy_with({"xclip", "-display", display_, "-selection", "clipboard", "-t", type, "-i"}, bytes);
  }
  std::expected<std::string, std::string> xclip_paste(const std::string& type = "UTF8_STRING") {
    return paste_with({"xclip", "-display", display_, "-selection", "clipboard", "-t", type, "-o"});
  }

  std::unique_ptr<Xvfb> x_;
  std::string display_;
  quorbel::input::EnvLookup env_;
};

class X11ClipboardWithoutXFixes : public X11Clipboard {
  std::vector<std::string> extra_args() const override { return {"-extension", "XFIXES"}; }
};

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                                      nullptr);
  if (reply == nullptr) return XCB_NONE;
  xcb_atom_t out = reply->atom;
  std::free(reply);
  return out;
}

// Another program holding CLIPBOARD from one window of its own, with the content of each
// target it offers. A trickling owner hands every target's bytes over by INCR, one byte a
// piece with a pause before each.
class TestOwner {
 public:
  explicit TestOwner(const std::string& display) {
    int screen = 0;
    c_ = xcb_connect(display.c_str(), &screen);
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root, 0, 0,
                      1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = atom(c_, "CLIPBOARD");
    targets_ = atom(c_, "TARGETS");
    incr_ = atom(c_, "INCR");
    thread_ = std::thread([this] { serve(); });
  }
  ~TestOwner() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }
  bool connected() const { return xcb_connection_has_error(c_) == 0; }
  xcb_window_t window() const { return window_; }

  // Takes CLIPBOARD (again) with this content; returns once the server has made it so.
  void offer(const std::map<std::string, std::string>& content, std::chrono::milliseconds trickle = {}) {
    std::map<xcb_atom_t, std::string> by_atom;
    for (const auto& [target, bytes] : content) by_atom[atom(c_, target)] = bytes;
    {
      std::lock_guard lock(mutex_);
      content_ = std::move(by_atom);
      trickle_ = trickle;
    }
    xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
    std::free(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr));
  }
  // Trickled pieces sent so far.
  int pieces() const { return pieces_.load(); }

 private:
  struct Incr {
    std::string bytes;
    std::size_t at = 0;
    bool ready = false;  // the requestor deleted the last piece
    std::chrono::steady_clock::time_point next;
  };

  void serve() {
    pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
    while (!stop_) {
      while (auto* event = xcb_poll_for_event(c_)) {
        handle(event);
        std::free(event);
      }
      const auto now = std::chrono::steady_clock::now();
      std::chrono::milliseconds trickle;
      {
        std::lock_guard lock(mutex_);
        trickle = trickle_;
      }
      for (auto it = incr_out_.begin(); it != incr_out_.end();) {
        Incr& out = it->second;
        if (!out.ready || now < out.next) {
          ++it;
          continue;
        }
        const std::size_t n = std::min<std::size_t>(1, out.bytes.size() - out.at);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, it->first.first, it->first.second, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(n), out.bytes.data() + out.at);
        out.at += n;
        out.ready = false;
        out.next = now + trickle;
        ++pieces_;
        it = n == 0 ? incr_out_.erase(it) : std::next(it);
      }
      xcb_flush(c_);
      ::poll(&fd, 1, 10);
    }
  }

  void handle(xcb_generic_event_t* event) {
    if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
      auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
      auto it = incr_out_.find({e->window, e->atom});
      if (e->state == XCB_PROPERTY_DELETE && it != incr_out_.end()) it->second.ready = true;
      return;
    }
    if ((event->response_type & 0x7F) != XCB_SELECTION_REQUEST) return;
    auto* e = reinterpret_cast<xcb_selection_request_event_t*>(event);
    std::map<xcb_atom_t, std::string> content;
    std::chrono::milliseconds trickle;
    {
      std::lock_guard lock(mutex_);
      content = content_;
      trickle = trickle_;
    }
    xcb_atom_t property = e->property;
    if (e->target == targets_) {
      std::vector<xcb_atom_t> list{targets_};
      for (const auto& [target, bytes] : content) list.push_back(target);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, e->requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
    } else if (auto found = content.find(e->target); found == content.end()) {
      property = XCB_NONE;
    } else if (trickle.count() == 0) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, e->requestor, property, e->target, 8,
                          static_cast<std::uint32_t>(found->second.size()), found->second.data());
    } else {
      const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
      xcb_change_window_attributes(c_, e->requestor, XCB_CW_EVENT_MASK, mask);
      const auto size = static_cast<std::uint32_t>(found->second.size());
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, e->requestor, property, incr_, 32, 1, &size);
      incr_out_[{e->requestor, property}] = Incr{found->second, 0, false, std::chrono::steady_clock::now() + trickle};
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = e->time;
    notify.requestor = e->requestor;
    notify.selection = e->selection;
    notify.target = e->target;
    notify.property = property;
    char buffer[32] = {};
    std::memcpy(buffer, &notify, sizeof notify);
    xcb_send_event(c_, 0, e->requestor, XCB_EVENT_MASK_NO_EVENT, buffer);
    xcb_flush(c_);
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, targets_ = 0, incr_ = 0;
  std::mutex mutex_;
  std::map<xcb_atom_t, std::string> content_;
  std::chrono::milliseconds trickle_{0};
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Incr> incr_out_;  // serving thread only
  std::atomic<int> pieces_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string big_text(std::size_t n) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; i += 97) s[i] = static_cast<char>('a' + (i / 97) % 26);
  return s;
}

}  // namespace

TEST_F(X11Clipboard, TextBothWaysWithIncrForLargeContent) {
  auto access = clipboard::open_x11_clipboard(env_);
  ASSERT_TRUE(access) << access.error();
  auto& cb = **access;
  auto none = cb.text();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().unavailable) << "nobody owns the clipboard yet";

  ASSERT_TRUE(xclip_copy("from xclip ✓"));
  ASSERT_TRUE(eventually([&] { auto t = cb.text(); return t && *t == "from xclip ✓"; }));

  ASSERT_TRUE(cb.set_text("from quorbel ✓"));
  EXPECT_EQ(xclip_paste().value_or("<failed>"), "from quorbel ✓");
  EXPECT_EQ(xclip_paste("STRING").value_or("<failed>"), "from quorbel \x3f") << "Latin-1 for old programs";
  auto own = cb.text();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, "from quorbel ✓") << "its own content is answered locally";
  EXPECT_FALSE(cb.image()) << "text only";

  // 1 MiB each way goes in pieces (INCR).
  const std::string big = big_text(1 << 20);
  ASSERT_TRUE(cb.set_text(big));
  auto pasted = xclip_paste();
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(pasted->size(), big.size());
  EXPECT_TRUE(*pasted == big);
  const std::string other = big_text((1 << 20) + 1);
  ASSERT_TRUE(xclip_copy(other));
  std::optional<std::string> read;
  ASSERT_TRUE(eventually([&] {
    auto t = cb.text();
    if (t && t->size() == other.size()) read = *t;
    return read.has_value();
  }, 10s));
  EXPECT_TRUE(*read == other);

  ASSERT_TRUE(cb.clear());
  auto cleared = cb.text();
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().unavailable);
}

TEST_F(X11Clipboard, ImagesAndCopiedFiles) {
  auto access = clipboard::open_x11_clipboard(env_);
  ASSERT_TRUE(access) << access.error();
  auto& cb = **access;
  clipboard::RgbaImage image{4, 3, {}};
  for (int i = 0; i < 12; ++i) image.pixels.insert(image.pixels.end(), {std::uint8_t(i * 20), 9, 200, 255});
  auto png = clipboard::encode_png(image.width, image.height, image.pixels);
  ASSERT_TRUE(png);

  ASSERT_TRUE(xclip_copy(*png, "image/png"));
  std::optional<clipboard::RgbaImage> read;
  ASSERT_TRUE(eventually([&] {
    auto got = cb.image();
    if (got) read = *got;
    return read.has_value();
  }));
  EXPECT_EQ(*read, image);
  auto text = cb.text();
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().unavailable) << "an image is no text";

  ASSERT_TRUE(cb.set_image(image));
  auto pasted = xclip_paste("image/png");
  ASSERT_TRUE(pasted);
  auto decoded = clipboard::decode_image(
      std::span(reinterpret_cast<const std::uint8_t*>(pasted->data()), pasted->size()), clipboard::ImageFormat::Png);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, image);

  ASSERT_TRUE(xclip_copy("# copied\r\nfile:///tmp/a%20b.png\r\nhttp://example.org/\r\n", "text/uri-list"));
  std::optional<std::vector<std::string>> files;
  ASSERT_TRUE(eventually([&] {
    auto got = cb.file_paths();
    if (got) files = *got;
    return files.has_value();
  }));
  EXPECT_EQ(*files, (std::vector<std::string>{"/tmp/a b.png"}));
}

// An owner that never answers costs one bounded wait, never a stuck worker.
TEST_F(X11Clipboard, SilentOwnerIsAReadError) {
  int screen = 0;
  xcb_connection_t* silent = xcb_connect(display_.c_str(), &screen);
  ASSERT_FALSE(xcb_connection_has_error(silent));
  const xcb_setup_t* setup = xcb_get_setup(silent);
  xcb_window_t window = xcb_generate_id(silent);
  xcb_create_window(silent, XCB_COPY_FROM_PARENT, window, xcb_setup_roots_iterator(setup).data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  auto* atom = xcb_intern_atom_reply(silent, xcb_intern_atom(silent, 0, 9, "CLIPBOARD"), nullptr);
  ASSERT_TRUE(atom);
  xcb_set_selection_owner(silent, window, atom->atom, XCB_CURRENT_TIME);
  std::free(atom);
  xcb_flush(silent);

  auto access = clipboard::open_x11_clipboard(env_);
  ASSERT_TRUE(access) << access.error();
  auto started = std::chrono::steady_clock::now();
  auto text = (*access)->text();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(text);
  EXPECT_FALSE(text.error().unavailable);
  EXPECT_EQ(text.error().message, "the program holding the clipboard did not answer");
  EXPECT_LT(took, std::chrono::milliseconds(clipboard::X11_STEP_TIMEOUT_MS * 2));
  xcb_disconnect(silent);
}

TEST_F(X11Clipboard, WatchCountsEveryOwnerChange) {
  auto watch = clipboard::SelectionWatch::create(env_);
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_EQ((*watch)->token(), 0u);
  EXPECT_EQ((*watch)->token(), 0u) << "nothing happened";
  ASSERT_TRUE(xclip_copy("one"));
  ASSERT_TRUE(eventually([&] { return (*watch)->token().value_or(0) >= 1; }));
  auto access = clipboard::open_x11_clipboard(env_);
  ASSERT_TRUE(access);
  auto before = *(*watch)->token();
  ASSERT_TRUE((*access)->set_text("two"));
  ASSERT_TRUE(eventually([&] { return (*watch)->token().value_or(0) > before; })) << "our own copy counts too";

  // The whole desktop backend uses this watch on X11.
  quorbel::testing::CapturedLog log;
  auto desktop = clipboard::Desktop::create(env_);
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_TRUE((*desktop)->has_watch());
  EXPECT_EQ(log.count("[CLIPBOARD] No clipboard change events"), 0u);

  // The server going away breaks the watch.
  x_->kill();
  ASSERT_TRUE(eventually([&] { return !(*watch)->token(); }));
}

TEST_F(X11ClipboardWithoutXFixes, NoWatchAndTheInfoLine) {
  auto watch = clipboard::SelectionWatch::create(env_);
  ASSERT_FALSE(watch);
  quorbel::testing::CapturedLog log;
  auto desktop = clipboard::Desktop::create(env_);
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_FALSE((*desktop)->has_watch());
  EXPECT_FALSE((*desktop)->change_token());
  EXPECT_EQ(log.count("[CLIPBOARD] No clipboard change events (" + watch.error() +
                      "); images and copied files are shared when control switches"),
            1u);
  // (No writes here: this Xvfb aborts on selection-owner changes without XFixes.)
}

// A text copied and then, from the same window and at once, an image (a program with one
// clipboard window does that; the server also hands a window id on to the next program):
// the second read asks the owner again instead of taking the targets of the first.
TEST_F(X11Clipboard, TheSameOwnerWindowWithNewContentIsAskedAgain) {
  TestOwner owner(display_);
  ASSERT_TRUE(owner.connected());
  auto access = clipboard::open_x11_clipboard(env_);
  ASSERT_TRUE(access) << access.error();
  auto& cb = **access;
  owner.offer({{"UTF8_STRING", "first a text"}});
  auto text = cb.text();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "first a text");

  const std::vector<std::uint8_t> pixels{255, 0, 0, 255, 0, 0, 255, 255};
  auto png = clipboard::encode_png(2, 1, pixels);
  ASSERT_TRUE(png) << png.error();
  owner.offer({{"image/png", std::string(png->begin(), png->end())}});
  auto started = std::chrono::steady_clock::now();
  auto image = cb.image();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms) << "the targets were still fresh: the test proves nothing";
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->pixels, pixels);
  auto no_text = cb.text();
  ASSERT_FALSE(no_text);
  EXPECT_TRUE(no_text.error().unavailable) << no_text.error().message;
}

// An owner that hands its text over one byte a second keeps one read for at most the
// read's bound, and a stop request ends the read at once.
TEST_F(X11Clipboard, TricklingOwnerCostsOneBoundedReadAndAStopEndsItAtOnce) {
  TestOwner owner(display_);
  ASSERT_TRUE(owner.connected());
  owner.offer({{"UTF8_STRING", std::string(40, 't')}}, 1000ms);
  auto access = clipboard::open_x11_clipboard(env_);
  ASSERT_TRUE(access) << access.error();
  auto started = std::chrono::steady_clock::now();
  auto text = (*access)->text();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(text) << "the whole text came in " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                     << " s";
  EXPECT_FALSE(text.error().unavailable);
  EXPECT_EQ(text.error().message, "the program holding the clipboard took longer than 5 s to hand it over");
  EXPECT_GE(took, std::chrono::milliseconds(clipboard::X11_READ_TIMEOUT_MS - 100));
  EXPECT_LT(took, std::chrono::milliseconds(clipboard::X11_READ_TIMEOUT_MS + 1000));

  auto stopped = quorbel::testing::read_stopped_after(**access, 1s);
  ASSERT_FALSE(stopped.text);
  EXPECT_EQ(stopped.text.error().message, clipboard::READ_STOPPED);
  EXPECT_LT(stopped.took, 1500ms);
}

// Switching sharing off while the worker is inside such a read returns at once: the UI
// thread and shut-down wait for that switch.
TEST_F(X11Clipboard, SwitchingOffDuringATricklingReadReturnsAtOnce) {
  std::unique_ptr<TestOwner> owner;
  auto off = quorbel::testing::switch_off_during_read(
      [env = env_] { return clipboard::platform_backend(env); },
      [&] {
        owner = std::make_unique<TestOwner>(display_);
        owner->offer({{"UTF8_STRING", std::string(40, 't')}}, 1000ms);
      },
      [&] { return owner->pieces() >= 1; });
  ASSERT_TRUE(off) << off.error();
  EXPECT_LT(off->took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(off->took).count() << " ms";
  EXPECT_FALSE(off->running);
  EXPECT_EQ(off->chunks, 0);
}
