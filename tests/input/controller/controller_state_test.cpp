#include "input/controller/controller_state.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "i18n/i18n.hpp"
#include "input/controller/controller.hpp"
#include "support/log.hpp"

namespace quorbel::input {
namespace {

using namespace std::chrono_literals;
using capture::CapturedEvent;

// What each captured event becomes on the link (the one mapping the controller and the
// input service's injection share).
TEST(CapturedEventMessages, MotionIsScaledTheRestKeptTable) {
  struct Case {
    CapturedEvent event;
    InputMsg message;
  };
  const Case cases[] = {
      {CapturedEvent::motion(2.0f, -1.0f), InputMsg::Motion{3.0f, -1.5f}},
      {CapturedEvent::button(272, true), InputMsg::Button{272, true}},
      {CapturedEvent::scroll(0.0f, 120.0f), InputMsg::Scroll{0.0f, 120.0f}},
      {CapturedEvent::key(30, false), InputMsg::Key{30, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(capture::describe(c.event));
    EXPECT_EQ(message_for(c.event, 1.5f), c.message);
  }
}

// Log lines of the controller while in scope.
class ControllerLog {
 public:
  ControllerLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)) {
    support::log::set_filter("debug");
    support::log::add_sink(sink_);
  }
  ~ControllerLog() {
    support::log::remove_sink(sink_);
    support::log::set_filter("warn");
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : sink_->last_formatted()) {
      n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // The lines that contain any of the texts, in order, cut down to the matched text.
  std::vector<std::string> sequence(const std::vector<std::string>& texts) const {
    std::vector<std::string> out;
    for (const auto& line : sink_->last_formatted()) {
      for (const auto& t : texts) {
        if (line.find(t) != std::string::npos) {
          out.push_back(t);
        }
      }
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// A controller state with targets whose links are local queues, driven through the same
// function the capture callback runs, on a manual clock.
class SwitchingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared = std::make_shared<Shared>(grab, nullptr, clock);
    set_bindings({{{29, 56, 1}, HotkeyAction::local()},
                  {{29, 56, 2}, HotkeyAction::target("b")},
                  {{29, 56, 3}, HotkeyAction::target("a")},
                  {{29, 56, 4}, HotkeyAction::cycle()}});
  }

  void set_bindings(const std::vector<std::pair<std::vector<std::uint16_t>, HotkeyAction>>& bindings) {
    auto core = shared->core.lock();
    (*core)->tracker.set_bindings(bindings);
  }

  void add_target(const std::string& id, bool connected) {
    TargetLink record;
    record.id = id;
    record.name = id;
    if (connected) {
      record.sender = queues[id].sender();
      record.state = LinkState::Connected;
    }
    (**shared->targets.lock())[id] = std::move(record);
    (*shared->core.lock())->order.push_back(id);
  }

  std::vector<InputMsg> drain(const std::string& id) {
    std::vector<InputMsg> out;
    for (;;) {
      auto got = queues[id].try_recv();
      if (got.status != LinkQueue::Status::Item) {
        return out;
      }
      out.push_back(std::move(*got.item));
    }
  }

  bool key(std::uint16_t code, bool pressed) { return handle_captured_event(*shared, CapturedEvent::key(code, pressed)); }
  bool event(const CapturedEvent& e) { return handle_captured_event(*shared, e); }

  void switch_to(std::optional<std::string> id) {
    auto core = shared->core.lock();
    shared->switch_to(**core, std::move(id));
  }
  std::optional<std::string> active() { return (*shared->core.lock())->active; }
  bool engaged() { return (*shared->core.lock())->engaged; }

  // Presses Ctrl, Alt and the key, then releases the key, Alt and Ctrl: the usual way a
  // user strikes a chord.
  void chord(std::uint16_t last) {
    key(29, true);
    key(56, true);
    EXPECT_TRUE(key(last, true));
  }

  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  capture::GrabFlag grab = capture::make_grab_flag();
  std::shared_ptr<Shared> shared;
  std::map<std::string, LinkQueue> queues;
};

const InputMsg kEnter{InputMsg::Enter{}};
const InputMsg kLeave{InputMsg::Leave{}};

TEST_F(SwitchingTest, SwitchEngagesAtOnceWhenNoKeyIsHeldAndRepeatsAreNoOps) {
  add_target("a", true);
  ControllerLog log;
  switch_to("a");
  EXPECT_TRUE(engaged());
  EXPECT_TRUE(grab->load());
  EXPECT_EQ(drain("a"), std::vector<InputMsg>{kEnter});
  EXPECT_EQ(log.count("[INPUT] Switching control to a"), 1u);

  switch_to("a");  // already active: nothing at all
  EXPECT_TRUE(drain("a").empty());
  EXPECT_EQ(log.count("[INPUT] Switching control to a"), 1u);

  switch_to(std::nullopt);
  EXPECT_EQ(drain("a"), std::vector<InputMsg>{kLeave});
  EXPECT_FALSE(grab->load());
  EXPECT_EQ(log.count("[INPUT] Released control of a"), 1u);
  switch_to(std::nullopt);  // already here: nothing
  EXPECT_EQ(log.count("[INPUT] Released control of a"), 1u);
}

TEST_F(SwitchingTest, HotkeyToAnotherTargetEngagesOnlyOnceEveryKeyIsUp) {
  add_target("a", true);
  add_target("b", true);
  switch_to("a");
  drain("a");
  ControllerLog log;

  // Ctrl and Alt reach A (it is engaged); the 2 completes the chord and is kept.
  EXPECT_TRUE(key(29, true));
  EXPECT_TRUE(key(56, true));
  EXPECT_TRUE(key(2, true));
  EXPECT_EQ(drain("a"), (std::vector<InputMsg>{InputMsg::Key{29, true}, InputMsg::Key{56, true}, kLeave}));
  EXPECT_EQ(active(), "b");
  EXPECT_FALSE(engaged());
  EXPECT_FALSE(grab->load());
  EXPECT_EQ(log.sequence({"[INPUT] Hotkey: Target(\"b\")", "[INPUT] Released control of a",
                          "[INPUT] Switching control to b"}),
            (std::vector<std::string>{"[INPUT] Hotkey: Target(\"b\")", "[INPUT] Released control of a",
                                      "[INPUT] Switching control to b"}));

  // Nothing reaches B while a key is held.
  EXPECT_TRUE(key(2, true));  // auto-repeat of the swallowed key
  EXPECT_FALSE(event(CapturedEvent::motion(5, 5)));
  EXPECT_TRUE(key(2, false));  // swallowed release
  EXPECT_FALSE(key(56, false));
  EXPECT_TRUE(drain("b").empty());
  // The release of the last chord key engages B and is not itself sent.
  EXPECT_TRUE(key(29, false));
  EXPECT_TRUE(engaged());
  EXPECT_TRUE(grab->load());
  EXPECT_EQ(drain("b"), std::vector<InputMsg>{kEnter});
  EXPECT_TRUE(event(CapturedEvent::motion(1, 2)));
  EXPECT_EQ(drain("b"), (std::vector<InputMsg>{InputMsg::Motion{1, 2}}));
  EXPECT_TRUE(drain("a").empty());
}

TEST_F(SwitchingTest, SwallowedKeyReleasedLastEngagesAtTheNextEvent) {
  add_target("b", true);
  chord(2);
  key(56, false);
  key(29, false);
  EXPECT_FALSE(engaged());
  EXPECT_TRUE(key(2, false));  // swallowed: no engagement check
  EXPECT_FALSE(engaged());
  EXPECT_TRUE(event(CapturedEvent::button(272, true)));  // engages, not sent
  EXPECT_EQ(drain("b"), std::vector<InputMsg>{kEnter});
  EXPECT_TRUE(event(CapturedEvent::button(272, false)));
  EXPECT_EQ(drain("b"), (std::vector<InputMsg>{InputMsg::Button{272, false}}));
}

TEST_F(SwitchingTest, StuckKeyDelaysEngagementUntilOneAndAHalfSeconds) {
  add_target("b", true);
  key(30, true);  // held down through the switch and never released
  chord(2);
  key(2, false);
  key(56, false);
  key(29, false);
  ControllerLog log;
  clock->advance(1499ms);
  EXPECT_FALSE(event(CapturedEvent::motion(1, 1)));
  EXPECT_FALSE(engaged());
  clock->advance(1ms);
  EXPECT_TRUE(event(CapturedEvent::motion(1, 1)));
  EXPECT_TRUE(engaged());
  EXPECT_EQ(drain("b"), std::vector<InputMsg>{kEnter});
  EXPECT_EQ(log.count("[INPUT] Keys still reported held; switching anyway"), 1u);
  // The tracker was reset: the stuck key's release is an ordinary, forwarded event.
  EXPECT_TRUE(key(30, false));
  EXPECT_EQ(drain("b"), (std::vector<InputMsg>{InputMsg::Key{30, false}}));
  EXPECT_EQ(log.count("[INPUT] Keys still reported held; switching anyway"), 1u);
}

TEST_F(SwitchingTest, CycleWalksConnectedTargetsInSettingsOrder) {
  add_target("a", false);
  add_target("b", true);
  add_target("c", true);
  auto cycle = [&] {
    auto core = shared->core.lock();
    shared->apply_action(**core, HotkeyAction::cycle());
    return (*core)->active;
  };
  EXPECT_EQ(cycle(), "b");
  EXPECT_EQ(cycle(), "c");
  EXPECT_EQ(cycle(), std::nullopt);
  EXPECT_EQ(cycle(), "b");
  // The active target's link went down before control came back: Cycle goes to the first
  // connected target.
  (*shared->targets.lock())->at("b").sender.reset();
  EXPECT_EQ(cycle(), "c");
  (*shared->targets.lock())->at("c").sender.reset();
  EXPECT_EQ(cycle(), std::nullopt);
  ControllerLog log;
  EXPECT_EQ(cycle(), std::nullopt);
  EXPECT_EQ(log.count("[INPUT] Hotkey: Cycle"), 1u);
  EXPECT_EQ(log.count("Switching"), 0u);
  EXPECT_EQ(log.count("Released"), 0u);
}

TEST_F(SwitchingTest, CycleHotkeyFromTheKeyboard) {
  add_target("a", true);
  chord(4);
  EXPECT_EQ(active(), "a");
}

TEST_F(SwitchingTest, HotkeyForADisconnectedTargetIsIgnored) {
  add_target("a", true);
  add_target("b", false);
  switch_to("a");
  drain("a");
  ControllerLog log;
  chord(2);
  EXPECT_EQ(active(), "a");
  EXPECT_TRUE(engaged());
  EXPECT_EQ(log.count("[INPUT] Hotkey for b ignored: not connected"), 1u);
  // Ctrl and Alt went to A, the 2 did not, and A was not left.
  EXPECT_EQ(drain("a"), (std::vector<InputMsg>{InputMsg::Key{29, true}, InputMsg::Key{56, true}}));
}

TEST_F(SwitchingTest, LocalHotkeyWhileEngagedKeepsEscAwayFromTheTarget) {
  add_target("a", true);
  switch_to("a");
  drain("a");
  chord(1);
  EXPECT_TRUE(key(1, false));
  EXPECT_FALSE(key(56, false));
  EXPECT_FALSE(key(29, false));
  EXPECT_EQ(active(), std::nullopt);
  EXPECT_EQ(drain("a"), (std::vector<InputMsg>{InputMsg::Key{29, true}, InputMsg::Key{56, true}, kLeave}));
}

TEST_F(SwitchingTest, ForwardingScalesMotionOnlyAndDropsRepeats) {
  add_target("a", true);
  (*shared->core.lock())->pointer_speed = 1.5F;
  switch_to("a");
  drain("a");
  EXPECT_TRUE(event(CapturedEvent::motion(2, -4)));
  EXPECT_TRUE(event(CapturedEvent::scroll(0, 120)));
  EXPECT_TRUE(key(30, true));
  EXPECT_TRUE(key(30, true));  // repeat: consumed while engaged, not sent
  EXPECT_TRUE(key(30, true));
  EXPECT_TRUE(key(30, false));
  EXPECT_EQ(drain("a"), (std::vector<InputMsg>{InputMsg::Motion{3, -6}, InputMsg::Scroll{0, 120},
                                               InputMsg::Key{30, true}, InputMsg::Key{30, false}}));
}

TEST_F(SwitchingTest, NonFiniteMotionIsDroppedInsteadOfEndingTheLink) {
  add_target("a", true);
  (*shared->core.lock())->pointer_speed = 5.0F;
  switch_to("a");
  drain("a");
  EXPECT_TRUE(event(CapturedEvent::motion(3e38F, 1)));  // overflows to infinity
  EXPECT_TRUE(event(CapturedEvent::motion(1, 1)));
  EXPECT_EQ(drain("a"), (std::vector<InputMsg>{InputMsg::Motion{5, 5}}));
}

TEST_F(SwitchingTest, NothingIsSentWhileControlIsHere) {
  add_target("a", true);
  EXPECT_FALSE(event(CapturedEvent::motion(1, 1)));
  EXPECT_FALSE(key(30, true));
  EXPECT_FALSE(key(30, true));  // a repeat returns the engaged flag
  EXPECT_FALSE(key(30, false));
  EXPECT_TRUE(drain("a").empty());
}

TEST_F(SwitchingTest, LinkDownReturnsControlWithoutLeaveAndReleaseSendsLeave) {
  add_target("a", true);
  switch_to("a");
  drain("a");
  {
    ControllerLog log;
    shared->on_link_down("a");
    EXPECT_EQ(active(), std::nullopt);
    EXPECT_FALSE(grab->load());
    EXPECT_TRUE(drain("a").empty());
    EXPECT_EQ(log.count("[INPUT] Lost the link to a; control returns here"), 1u);
    shared->on_link_down("other");
    EXPECT_EQ(log.count("Lost the link"), 1u);
  }
  switch_to("a");
  drain("a");
  ControllerLog log;
  shared->on_release("a");
  EXPECT_EQ(active(), std::nullopt);
  EXPECT_EQ(drain("a"), std::vector<InputMsg>{kLeave});
  EXPECT_EQ(log.count("[INPUT] a took back control; control returns here"), 1u);
}

TEST_F(SwitchingTest, MessagesToATargetWithoutLiveLinkAreDropped) {
  add_target("a", true);
  // Waiting for the code confirmation: the queue is held back, so nothing goes out.
  {
    auto table = shared->targets.lock();
    auto& record = (*table)->at("a");
    record.held_sender = std::move(record.sender);
    record.sender.reset();
    record.state = LinkState::ConfirmCode;
  }
  EXPECT_FALSE(shared->is_connected("a"));
  shared->send_to("a", InputMsg::Key{30, true});
  shared->send_to("missing", InputMsg::Key{30, true});
  EXPECT_TRUE(drain("a").empty());

  // A dropped message is not held for later.
  {
    auto table = shared->targets.lock();
    auto& record = (*table)->at("a");
    record.sender = std::move(record.held_sender);
    record.held_sender.reset();
  }
  EXPECT_TRUE(shared->is_connected("a"));
  EXPECT_TRUE(drain("a").empty());

  shared->targets.poison_for_test();
  EXPECT_FALSE(shared->is_connected("a"));
  shared->send_to("a", InputMsg::Key{30, true});
  EXPECT_TRUE(drain("a").empty());
}

TEST_F(SwitchingTest, AcceptWaitsForConfirmationWhenAsked) {
  add_target("a", false);
  add_target("b", false);
  LinkQueue qa;
  LinkQueue qb;
  {
    auto table = shared->targets.lock();
    (*table)->at("a").needs_confirmation = true;
    (*table)->at("a").pairing_code = 123456;
    (*table)->at("a").error = "old";
  }
  EXPECT_FALSE(shared->accept("a", qa.sender()));
  EXPECT_TRUE(shared->accept("b", qb.sender()));
  EXPECT_FALSE(shared->accept("missing", qb.sender()));
  auto table = shared->targets.lock();
  const auto& a = (*table)->at("a");
  EXPECT_EQ(a.state, LinkState::ConfirmCode);
  EXPECT_EQ(a.pairing_code, 123456u);
  EXPECT_FALSE(a.error);
  EXPECT_FALSE(a.sender);
  EXPECT_TRUE(a.held_sender);
  const auto& b = (*table)->at("b");
  EXPECT_EQ(b.state, LinkState::Connected);
  EXPECT_TRUE(b.sender);
}

TEST_F(SwitchingTest, StatusUpdatesFromTheReader) {
  add_target("a", false);
  shared->set_status_pending("a", 42);
  {
    auto table = shared->targets.lock();
    EXPECT_EQ((*table)->at("a").state, LinkState::AwaitingApproval);
    EXPECT_EQ((*table)->at("a").pairing_code, 42u);
  }
  i18n::set_language("pt-BR");
  shared->set_status_declined("a");
  i18n::set_language("en");
  auto table = shared->targets.lock();
  EXPECT_EQ((*table)->at("a").state, LinkState::Rejected);
  EXPECT_FALSE((*table)->at("a").pairing_code);
  EXPECT_EQ((*table)->at("a").error, "O outro dispositivo recusou o pareamento");
}

TEST_F(SwitchingTest, PoisonedCoreRefusesEveryEvent) {
  add_target("a", true);
  switch_to("a");
  drain("a");
  shared->core.poison_for_test();
  EXPECT_FALSE(event(CapturedEvent::motion(1, 1)));
  EXPECT_FALSE(key(29, true));
  shared->on_link_down("a");  // does nothing on a poisoned core
  EXPECT_TRUE(drain("a").empty());
}

TEST(TargetStatusJson, KeysInOrderWithNulls) {
  TargetStatus waiting{"kvm-0a1b2c3d", "Laptop \"A\"", "10.0.0.7", LinkState::ConfirmCode, 42, true, std::nullopt};
  EXPECT_EQ(to_json(waiting),
            R"({"id":"kvm-0a1b2c3d","name":"Laptop \"A\"","ip":"10.0.0.7","state":"confirm_code","pairing_code":42,)"
            R"("needs_confirmation":true,"error":null})");
  TargetStatus failed{"t", "", "", LinkState::Disconnected, std::nullopt, false, "No address for this device yet"};
  EXPECT_EQ(to_json(failed),
            R"({"id":"t","name":"","ip":"","state":"disconnected","pairing_code":null,"needs_confirmation":false,)"
            R"("error":"No address for this device yet"})");
}

TEST(TargetStatusJson, BrokenTextStillGivesARecord) {
  // A system error or a stored name with a byte that is not UTF-8 must not make the poll fail.
  TargetStatus odd{"t", "Desk \xff", "", LinkState::Disconnected, std::nullopt, false, "refused \xc3"};
  std::string json;
  ASSERT_NO_THROW(json = to_json(odd));
  EXPECT_NE(json.find("\"name\":\"Desk \xef\xbf\xbd\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"error\":\"refused \xef\xbf\xbd\""), std::string::npos) << json;
}

TEST(LinkStateNames, JsonNames) {
  const std::vector<std::pair<LinkState, std::string>> names = {
      {LinkState::Disconnected, "disconnected"}, {LinkState::Connecting, "connecting"},
      {LinkState::AwaitingApproval, "awaiting_approval"}, {LinkState::ConfirmCode, "confirm_code"},
      {LinkState::Connected, "connected"}, {LinkState::Rejected, "rejected"},
      {LinkState::KeyMismatch, "key_mismatch"}};
  for (const auto& [state, name] : names) {
    EXPECT_EQ(link_state_name(state), name);
  }
}

}  // namespace
}  // namespace quorbel::input
