// Host sessions on the controlled side, each over a real loopback link with a scripted
// controlling device on the other end: the trust check, waiting requests with their
// expiry on a manual clock, approval into the settings, one controlling host at a time,
// injection through the held-key tracking, and the clipboard of admitted hosts only.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/rigs/receiver_rig.hpp"
#include "i18n/i18n.hpp"
#include "input/settings/config.hpp"
#include "support/files/files.hpp"

namespace quorbel::testing {
namespace {

using namespace std::chrono_literals;
using input::InputMsg;
using K = EmulatorCall::Kind;
namespace clip = input::clipboard;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

InputMsg text_chunk(std::uint32_t transfer, const std::string& text) {
  return InputMsg::ClipboardChunk{transfer, clip::KIND_TEXT, static_cast<std::uint32_t>(text.size()),
                                  std::vector<std::uint8_t>(text.begin(), text.end())};
}

std::vector<input::PairingRequest> pending_requests(input::RxShared& shared) { return shared.requests(); }
std::vector<input::ConnectedHost> hosts(input::RxShared& shared) { return shared.hosts(); }

std::optional<std::uint64_t> active(input::RxShared& shared) {
  auto guard = shared.active.lock();
  return guard ? guard->get() : std::nullopt;
}

// The trust check: who is let in at once, who has to wait.
TEST(ReceiverSession, TrustedHostsAreAdmittedAtOnceOthersWait) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> stored;  // from the host's fingerprint
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"same text", [](const std::string& fp) { return fp; }, true},
      {"stored in lower case", [](const std::string& fp) { return lower(fp); }, true},
      {"a prefix", [](const std::string& fp) { return fp.substr(0, 15); }, false},
      {"a longer text", [](const std::string& fp) { return fp + "0"; }, false},
      {"another key", [](const std::string&) { return make_identity().fingerprint(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiverRig rig;
    auto id = make_identity();
    rig.trust(c.stored(id.fingerprint()), "Laptop");
    ScriptedHost host = rig.attach("Laptop", id);
    if (c.admitted) {
      EXPECT_EQ(host.next(), InputMsg(InputMsg::PairingAccepted{}));
      EXPECT_TRUE(pending_requests(*rig.shared).empty());
    } else {
      EXPECT_EQ(host.next(), InputMsg(InputMsg::PairingPending{host.code()}));
      auto requests = pending_requests(*rig.shared);
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].fingerprint, id.fingerprint());
      EXPECT_EQ(requests[0].name, "Laptop");
      EXPECT_EQ(requests[0].code, host.code());
    }
    EXPECT_TRUE(host.ping());
  }
}

TEST(ReceiverSession, ConnectionIdsCountFromOneAndNameTheRequest) {
  ReceiverRig rig;
  CapturedLog log;
  ScriptedHost a = rig.attach("Alpha");
  ASSERT_EQ(a.next(), InputMsg(InputMsg::PairingPending{a.code()}));
  ScriptedHost b = rig.attach("Beta", make_identity(), "127.0.0.2");
  ASSERT_EQ(b.next(), InputMsg(InputMsg::PairingPending{b.code()}));
  auto requests = pending_requests(*rig.shared);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].id, 1u);
  EXPECT_EQ(requests[0].name, "Alpha");
  EXPECT_EQ(requests[1].id, 2u);
  EXPECT_EQ(log.count(fmt::format("[INPUT] Host Alpha ({}) connected", a.fingerprint())), 1u);
  a.close();
  ASSERT_TRUE(eventually([&] { return log.count("[INPUT] Host Alpha disconnected") == 1; }));
  EXPECT_EQ(log.count("[INPUT] Host Alpha: Receive: "), 1u);
  // A finished request is gone with its session.
  EXPECT_FALSE(rig.decide(1, true));
  ASSERT_EQ(pending_requests(*rig.shared).size(), 1u);
}

// A waiting request expires after more than 120 s, looked at only when the host sends.
// The session reads its clock once at admission and once per message, so the test
// moves time only while the session waits for the next message.
TEST(ReceiverSession, WaitingRequestExpiresAfterMoreThan120Seconds) {
  ReceiverRig rig;
  ScriptedHost host = rig.attach("Laptop");
  ASSERT_EQ(host.next(), InputMsg(InputMsg::PairingPending{host.code()}));
  rig.clock->advance(120s);
  EXPECT_TRUE(host.ping());
  ASSERT_TRUE(rig.clock->wait_reads(2));
  EXPECT_EQ(pending_requests(*rig.shared).size(), 1u) << "exactly 120 s has not expired";
  rig.clock->advance(1ms);
  EXPECT_TRUE(host.ping()) << "the ping is answered before the request is looked at";
  EXPECT_EQ(host.next(), InputMsg(InputMsg::PairingDeclined{}));
  EXPECT_FALSE(host.try_next());
  ASSERT_TRUE(eventually([&] { return pending_requests(*rig.shared).empty() && hosts(*rig.shared).empty(); }));
  EXPECT_TRUE(rig.store->get().trusted_hosts.empty());
}

TEST(ReceiverSession, DecisionsTakeEffectAtTheNextMessage) {
  // decline, and an approval recorded late that still wins over the expiry
  for (bool approve : {false, true}) {
    SCOPED_TRACE(approve ? "approve after 10 minutes" : "decline");
    ReceiverRig rig;
    ScriptedHost host = rig.attach("Laptop");
    ASSERT_EQ(host.next(), InputMsg(InputMsg::PairingPending{host.code()}));
    ASSERT_TRUE(host.ping());
    ASSERT_TRUE(rig.clock->wait_reads(2));
    if (approve) rig.clock->advance(600s);
    ASSERT_TRUE(rig.decide(1, approve));
    // Decided requests leave the list at once, while the host is still connected.
    EXPECT_TRUE(pending_requests(*rig.shared).empty());
    EXPECT_EQ(hosts(*rig.shared).size(), 1u);
    EXPECT_TRUE(host.ping());
    if (approve) {
      EXPECT_EQ(host.next(), InputMsg(InputMsg::PairingAccepted{}));
      EXPECT_TRUE(host.ping());
      EXPECT_TRUE(rig.store->get().is_trusted(host.fingerprint()));
    } else {
      EXPECT_EQ(host.next(), InputMsg(InputMsg::PairingDeclined{}));
      EXPECT_FALSE(host.try_next());
      EXPECT_FALSE(rig.store->get().is_trusted(host.fingerprint()));
    }
  }
}

TEST(ReceiverSession, ApprovalStoresOneEntryPerFingerprintWithTheNewName) {
  ReceiverRig rig;
  CapturedLog log;
  rig.trust("0123456789ABCDEF", "Other");
  auto id = make_identity();
  ScriptedHost host = rig.attach("New Name", id);
  ASSERT_EQ(host.next(), InputMsg(InputMsg::PairingPending{host.code()}));
  // Trusted under an old name after the session began: trust was decided already.
  rig.trust(lower(id.fingerprint()), "Old Name");
  ASSERT_TRUE(host.ping());
  ASSERT_TRUE(rig.clock->wait_reads(2));
  ASSERT_TRUE(rig.decide(1, true));
  ASSERT_TRUE(host.ping());
  ASSERT_EQ(host.next(), InputMsg(InputMsg::PairingAccepted{}));
  const std::vector<input::TrustedHost> expected = {{"0123456789ABCDEF", "Other"}, {id.fingerprint(), "New Name"}};
  EXPECT_EQ(rig.store->get().trusted_hosts, expected);
  EXPECT_EQ(input::config::load(rig.dir.path()).trusted_hosts, expected);
  EXPECT_EQ(log.count("[INPUT] Paired with New Name"), 1u);
}

// An approved host takes control, types a key and copies a text: those, and nothing it
// sent before, reach this desktop.
void expect_only_what_follows_counts(ReceiverRig& rig, ScriptedHost& host) {
  host.send(InputMsg::Enter{});
  host.send(InputMsg::Key{32, true});
  host.send(text_chunk(6, "after approval"));
  ASSERT_TRUE(host.ping());
  EXPECT_EQ(rig.record->calls(), (std::vector<EmulatorCall>{EmulatorCall::enter(), EmulatorCall::key(32, true)}));
  ASSERT_TRUE(rig.desktop->wait_last_write(clip::Content::text("after approval")));
  EXPECT_EQ(rig.desktop->writes().size(), 1u);
}

// Three places for requests, one per address: a host that asks again replaces its own
// request (keeping its place in line); a new address makes room by turning the oldest
// away; an address turned away, declined or run out is not asked about for a while. A
// trusted host gets in whatever waits.
TEST(ReceiverSession, PairingPlacesGoOnePerAddressAndMakeRoomForANewcomer) {
  ReceiverRig rig;
  CapturedLog log;
  ScriptedHost first = rig.attach("First", make_identity(), "10.0.0.1");
  ASSERT_TRUE(first.next().is<InputMsg::PairingPending>());
  ScriptedHost again = rig.attach("Again", make_identity(), "10.0.0.1");
  ASSERT_TRUE(again.next().is<InputMsg::PairingPending>());
  EXPECT_EQ(first.next(), InputMsg(InputMsg::PairingDeclined{}));
  EXPECT_FALSE(first.try_next());
  std::vector<ScriptedHost> others;
  for (int i = 2; i <= 3; ++i) {
    others.push_back(rig.attach(fmt::format("Other {}", i), make_identity(), fmt::format("10.0.0.{}", i)));
    ASSERT_TRUE(others.back().next().is<InputMsg::PairingPending>());
  }
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& r : pending_requests(*rig.shared)) out.push_back(r.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"Again", "Other 2", "Other 3"}));

  // A fourth address: the oldest in line (10.0.0.1, since First asked) goes.
  ScriptedHost newcomer = rig.attach("Newcomer", make_identity(), "10.0.0.4");
  ASSERT_TRUE(newcomer.next().is<InputMsg::PairingPending>());
  EXPECT_EQ(again.next(), InputMsg(InputMsg::PairingDeclined{}));
  EXPECT_EQ(log.count("[INPUT] Too many pairing requests; turning away Again"), 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{"Other 2", "Other 3", "Newcomer"}));

  // 10.0.0.1 asking at once is turned away, and takes no one's place.
  ScriptedHost pushy = rig.attach("Pushy", make_identity(), "10.0.0.1");
  EXPECT_EQ(pushy.next(), InputMsg(InputMsg::PairingDeclined{}));
  EXPECT_FALSE(pushy.try_next());
  EXPECT_EQ(names(), (std::vector<std::string>{"Other 2", "Other 3", "Newcomer"}));

  auto id = make_identity();
  rig.trust(id.fingerprint(), "Trusted");
  ScriptedHost trusted = rig.attach("Trusted", id, "10.0.0.1");
  EXPECT_EQ(trusted.next(), InputMsg(InputMsg::PairingAccepted{}));

  // After the pause the address may ask again.
  rig.clock->advance(input::DECLINED_PAUSE + 1s);
  ScriptedHost later = rig.attach("Later", make_identity(), "10.0.0.1");
  EXPECT_TRUE(later.next().is<InputMsg::PairingPending>());
  EXPECT_EQ(names(), (std::vector<std::string>{"Other 3", "Newcomer", "Later"}));
}

// Declining, or letting a request run out, keeps that address from asking again for a
// while: strangers that reconnect when declined do not fill the list again.
TEST(ReceiverSession, DeclinedAddressIsNotAskedAboutForAWhile) {
  for (bool expire : {false, true}) {
    SCOPED_TRACE(expire ? "ran out" : "declined");
    ReceiverRig rig;
    ScriptedHost host = rig.attach("Stranger", make_identity(), "10.0.0.9");
    ASSERT_TRUE(host.next().is<InputMsg::PairingPending>());
    if (expire) {
      rig.clock->advance(input::PAIRING_TIMEOUT + 1s);
    } else {
      ASSERT_TRUE(rig.decide(1, false));
    }
    ASSERT_TRUE(host.ping());
    ASSERT_EQ(host.next(), InputMsg(InputMsg::PairingDeclined{}));
    ScriptedHost back = rig.attach("Stranger", make_identity(), "10.0.0.9");
    EXPECT_EQ(back.next(), InputMsg(InputMsg::PairingDeclined{}));
    EXPECT_TRUE(pending_requests(*rig.shared).empty());
    ScriptedHost elsewhere = rig.attach("Elsewhere", make_identity(), "10.0.0.10");
    EXPECT_TRUE(elsewhere.next().is<InputMsg::PairingPending>());
    rig.clock->advance(input::DECLINED_PAUSE + 1s);
    ScriptedHost after = rig.attach("Stranger", make_identity(), "10.0.0.9");
    EXPECT_TRUE(after.next().is<InputMsg::PairingPending>());
  }
}

// What a host wrote while it still waited is not typed once the user approves it: the
// backlog is read and dropped, and only what the host sends once it knows counts.
TEST(ReceiverSession, BacklogWrittenBeforeTheAcceptanceIsNeverInjected) {
  ReceiverRig rig;
  rig.install_emulator();
  rig.clipboard->set_enabled(true);
  ScriptedHost host = rig.attach("Laptop");
  ASSERT_EQ(host.next(), InputMsg(InputMsg::PairingPending{host.code()}));
  {
    // While the session cannot look at its request, the host writes a backlog and the
    // user approves: the backlog is all in the buffers when the acceptance goes out.
    auto pending = rig.shared->pending.lock();
    ASSERT_TRUE(pending);
    host.send(InputMsg::Key{30, false});  // read while waiting; the rest stays in the buffers
    host.send(InputMsg::Enter{});
    for (int i = 0; i < 800; ++i) {
      host.send(InputMsg::Key{30, true});
      host.send(InputMsg::Key{30, false});
      if (i % 100 == 0) host.send(InputMsg::Key{28, true});
    }
    host.send(text_chunk(5, "written while waiting"));
    pending->get().at(1).decision = input::DECISION_APPROVE;
  }
  ASSERT_EQ(host.next(), InputMsg(InputMsg::PairingAccepted{}));
  // A person's pause between seeing the acceptance and typing.
  std::this_thread::sleep_for(300ms);
  expect_only_what_follows_counts(rig, host);
}

// Nothing a waiting host sends reaches this desktop, clipboard included; pings are
// answered. Once approved, its input and clipboard do.
TEST(ReceiverSession, WaitingHostIsOnlyAnsweredUntilApproved) {
  ReceiverRig rig;
  rig.install_emulator();
  rig.clipboard->set_enabled(true);
  ScriptedHost host = rig.attach("Laptop");
  ASSERT_EQ(host.next(), InputMsg(InputMsg::PairingPending{host.code()}));
  host.send(InputMsg::Enter{});
  host.send(InputMsg::Key{30, true});
  host.send(text_chunk(5, "before approval"));
  ASSERT_TRUE(host.ping());
  ASSERT_TRUE(rig.clock->wait_reads(5));
  EXPECT_EQ(active(*rig.shared), std::nullopt);

  ASSERT_TRUE(rig.decide(1, true));
  host.send(InputMsg::Key{31, true});  // the message that leads to the approval is not acted on
  ASSERT_EQ(host.next(), InputMsg(InputMsg::PairingAccepted{}));
  expect_only_what_follows_counts(rig, host);
}

// The clipboard of an admitted host goes out to it under "host:{id}".
TEST(ReceiverSession, AdmittedHostIsAClipboardPeerUntilItLeaves) {
  ReceiverRig rig;
  rig.clipboard->set_enabled(true);
  auto id = make_identity();
  rig.trust(id.fingerprint(), "Laptop");
  ScriptedHost host = rig.attach("Laptop", id);
  ASSERT_EQ(host.next(), InputMsg(InputMsg::PairingAccepted{}));
  ASSERT_TRUE(rig.desktop->wait_reads(1));
  rig.desktop->copy(clip::Content::text("local text"), std::chrono::system_clock::now());
  auto chunk = host.next();
  ASSERT_TRUE(chunk.is<InputMsg::ClipboardChunk>()) << chunk.name();
  std::string data(chunk.get_if<InputMsg::ClipboardChunk>()->data.begin(),
                   chunk.get_if<InputMsg::ClipboardChunk>()->data.end());
  EXPECT_EQ(data, "local text");
  // A Leave asks the clipboard to look at once (a rich read), controlling or not.
  const auto rich_reads = [&] {
    auto reads = rig.desktop->reads();
    return std::count(reads.begin(), reads.end(), true);
  };
  const auto before = rich_reads();
  host.send(InputMsg::Leave{});
  ASSERT_TRUE(eventually([&] { return rich_reads() > before; }));
  host.close();
  rig.end_sessions();
  auto peers = rig.clipboard->shared->peers.lock();
  ASSERT_TRUE(peers);
  EXPECT_TRUE(peers->get().empty());
}

class ActiveHost : public ::testing::Test {
 protected:
  ScriptedHost admitted(const std::string& name) {
    auto id = make_identity();
    rig.trust(id.fingerprint(), name);
    ScriptedHost host = rig.attach(name, id);
    EXPECT_EQ(host.next(), InputMsg(InputMsg::PairingAccepted{}));
    return host;
  }
  ReceiverRig rig;
};

TEST_F(ActiveHost, EnterLeaveAndInjectionReachTheEmulatorInOrder) {
  rig.install_emulator();
  ScriptedHost host = admitted("Laptop");
  host.send(InputMsg::Enter{});
  host.send(InputMsg::Motion{1.5f, -2.0f});
  host.send(InputMsg::Button{272, true});
  host.send(InputMsg::Button{272, true});  // a repeated press never reaches the desktop
  host.send(InputMsg::Button{272, false});
  host.send(InputMsg::Scroll{0, 120});
  host.send(InputMsg::Key{42, true});
  host.send(InputMsg::Key{30, true});
  host.send(InputMsg::Key{30, false});
  host.send(InputMsg::Key{31, false});  // a release of a key not held neither
  host.send(InputMsg::Text{"olá"});
  host.send(InputMsg::Leave{});
  host.send(InputMsg::Key{30, true});  // after leaving: dropped
  ASSERT_TRUE(host.ping());
  EXPECT_EQ(rig.record->calls(), (std::vector<EmulatorCall>{
                                     EmulatorCall::enter(), EmulatorCall::motion(1.5f, -2.0f),
                                     EmulatorCall::button(272, true), EmulatorCall::button(272, false),
                                     EmulatorCall::scroll(0, 120), EmulatorCall::key(42, true),
                                     EmulatorCall::key(30, true), EmulatorCall::key(30, false),
                                     EmulatorCall::text_of("olá"), EmulatorCall::key(42, false),
                                     EmulatorCall::leave()}));
  EXPECT_EQ(active(*rig.shared), std::nullopt);
}

TEST_F(ActiveHost, LastEnterWinsAndReleasesWhatTheOtherHostHeld) {
  rig.install_emulator();
  CapturedLog log;
  ScriptedHost a = admitted("Alpha");
  ScriptedHost b = admitted("Beta");
  a.send(InputMsg::Enter{});
  a.send(InputMsg::Key{42, true});
  ASSERT_TRUE(a.ping());
  b.send(InputMsg::Motion{3, 3});  // not the controlling host: no effect, no log
  b.send(InputMsg::Enter{});
  ASSERT_TRUE(b.ping());
  a.send(InputMsg::Key{30, true});  // dropped until Alpha enters again
  a.send(InputMsg::Leave{});        // Alpha is not controlling: Beta stays
  ASSERT_TRUE(a.ping());
  b.send(InputMsg::Key{31, true});
  ASSERT_TRUE(b.ping());
  EXPECT_EQ(rig.record->calls(),
            (std::vector<EmulatorCall>{EmulatorCall::enter(), EmulatorCall::key(42, true), EmulatorCall::key(42, false),
                                       EmulatorCall::leave(), EmulatorCall::enter(), EmulatorCall::key(31, true)}));
  auto list = hosts(*rig.shared);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].controlling);
  EXPECT_TRUE(list[1].controlling);
  EXPECT_EQ(list[1].name, "Beta");
  EXPECT_EQ(list[1].code, b.code());
  EXPECT_EQ(log.count("Injection failed"), 0u);
  // Alpha is told nothing of it.
  a.send(InputMsg::Ping{});
  EXPECT_EQ(a.next(), InputMsg(InputMsg::Pong{}));
}

TEST_F(ActiveHost, WithoutAnEmulatorEnterStillTakesControlAndInputIsDropped) {
  CapturedLog log;
  ScriptedHost host = admitted("Laptop");
  host.send(InputMsg::Enter{});
  host.send(InputMsg::Key{30, true});
  ASSERT_TRUE(host.ping());
  EXPECT_EQ(active(*rig.shared), std::optional<std::uint64_t>(1));
  rig.install_emulator();
  host.send(InputMsg::Key{31, true});
  ASSERT_TRUE(host.ping());
  EXPECT_EQ(rig.record->calls(), (std::vector<EmulatorCall>{EmulatorCall::key(31, true)}));
  EXPECT_EQ(log.count("Injection failed"), 0u);
}

TEST_F(ActiveHost, HeldKeysAreReleasedWhenTheLinkDrops) {
  rig.install_emulator();
  ScriptedHost host = admitted("Laptop");
  host.send(InputMsg::Enter{});
  host.send(InputMsg::Button{273, true});
  host.send(InputMsg::Key{29, true});
  host.send(InputMsg::Key{46, true});
  ASSERT_TRUE(host.ping());
  host.close();
  ASSERT_TRUE(rig.record->wait_for_calls(8));
  EXPECT_EQ(rig.record->calls(),
            (std::vector<EmulatorCall>{EmulatorCall::enter(), EmulatorCall::button(273, true),
                                       EmulatorCall::key(29, true), EmulatorCall::key(46, true),
                                       EmulatorCall::button(273, false), EmulatorCall::key(46, false),
                                       EmulatorCall::key(29, false), EmulatorCall::leave()}));
  ASSERT_TRUE(eventually([&] { return hosts(*rig.shared).empty(); }));
  EXPECT_EQ(active(*rig.shared), std::nullopt);
}

TEST_F(ActiveHost, RefusedEventIsLoggedAndTheSessionGoesOn) {
  rig.install_emulator();
  CapturedLog log;
  ScriptedHost host = admitted("Laptop");
  host.send(InputMsg::Enter{});
  rig.record->fail_on(K::Key, "device gone");
  host.send(InputMsg::Key{30, true});
  ASSERT_TRUE(host.ping());
  EXPECT_EQ(log.count("[INPUT] Injection failed: device gone"), 1u);
  rig.record->fail_on(K::Key, std::nullopt);
  host.send(InputMsg::Key{30, false});  // still counted as held, so it goes through
  ASSERT_TRUE(host.ping());
  EXPECT_EQ(rig.record->calls_of(K::Key),
            (std::vector<EmulatorCall>{EmulatorCall::key(30, true), EmulatorCall::key(30, false)}));
}

TEST_F(ActiveHost, TakingControlBackReleasesTheHostsKeysAndTheSessionGoesOn) {
  rig.install_emulator();
  ScriptedHost host = admitted("Laptop");
  host.send(InputMsg::Enter{});
  host.send(InputMsg::Key{42, true});
  ASSERT_TRUE(host.ping());
  input::release_if_active(*rig.shared, 2);  // another connection: nothing happens
  EXPECT_EQ(active(*rig.shared), std::optional<std::uint64_t>(1));
  input::release_if_active(*rig.shared, 1);
  EXPECT_EQ(active(*rig.shared), std::nullopt);
  host.send(InputMsg::Key{30, true});  // dropped
  host.send(InputMsg::Enter{});
  host.send(InputMsg::Key{31, true});
  ASSERT_TRUE(host.ping());
  EXPECT_EQ(rig.record->calls(),
            (std::vector<EmulatorCall>{EmulatorCall::enter(), EmulatorCall::key(42, true), EmulatorCall::key(42, false),
                                       EmulatorCall::leave(), EmulatorCall::enter(), EmulatorCall::key(31, true)}));
}

// An emulator whose text call takes as long as the test says, as a long text or a portal
// call does on a real desktop.
class SlowTextEmulator : public emulation::Emulator {
 public:
  std::string_view name() const override { return "Slow"; }
  emulation::Status motion(float, float) override { return {}; }
  emulation::Status button(std::uint16_t, bool) override { return {}; }
  emulation::Status scroll(float, float) override { return {}; }
  emulation::Status key(std::uint16_t, bool) override { return {}; }
  emulation::Status text(std::string_view) override {
    std::unique_lock lock(mutex_);
    typing_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return released_; });
    return {};
  }
  bool wait_typing() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return typing_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool typing_ = false;
  bool released_ = false;
};

// While a host's text is being typed, the status poll and the advertisement (which only
// want the backend's name and whether there is one) must not wait for the typing.
TEST_F(ActiveHost, StatusAndNeedsDoNotWaitForAnInjectionInProgress) {
  auto slow = std::make_unique<SlowTextEmulator>();
  SlowTextEmulator* emulator = slow.get();
  rig.shared->install_emulator(std::move(slow));
  input::InputReceiver receiver(rig.shared);
  ScriptedHost host = admitted("Laptop");
  host.send(InputMsg::Enter{});
  host.send(InputMsg::Text{"a long text"});
  ASSERT_TRUE(emulator->wait_typing());
  auto status = std::async(std::launch::async, [&] { return receiver.status(true); });
  auto needs = std::async(std::launch::async, [&] { return rig.shared->needs(); });
  const bool status_came = status.wait_for(1s) == std::future_status::ready;
  const bool needs_came = needs.wait_for(1s) == std::future_status::ready;
  emulator->release();
  EXPECT_TRUE(status_came) << "the status waited for the injection";
  EXPECT_TRUE(needs_came) << "the advertisement waited for the injection";
  EXPECT_EQ(status.get().backend, std::optional<std::string>("Slow"));
  EXPECT_EQ(needs.get(), std::vector<std::string>{});
  ASSERT_TRUE(host.ping());
}

TEST(ReceiverSession, StoppedReceiverEndsASessionAfterItsNextMessage) {
  ReceiverRig rig;
  auto id = make_identity();
  rig.trust(id.fingerprint(), "Laptop");
  ScriptedHost host = rig.attach("Laptop", id);
  ASSERT_EQ(host.next(), InputMsg(InputMsg::PairingAccepted{}));
  rig.shared->running.store(false);
  host.send(InputMsg::Motion{1, 1});
  EXPECT_FALSE(host.try_next());
}

// A lock whose holder failed is never repaired: sessions treat what it guards as empty
// and go on answering their host.
TEST(ReceiverSession, BrokenLocksLeaveSessionsRunning) {
  enum class Broken { Active, Emulator, Conns, Pending };
  for (Broken broken : {Broken::Active, Broken::Emulator, Broken::Conns, Broken::Pending}) {
    SCOPED_TRACE(static_cast<int>(broken));
    ReceiverRig rig;
    rig.install_emulator();
    auto id = make_identity();
    rig.trust(id.fingerprint(), "Trusted");
    switch (broken) {
      case Broken::Active: rig.shared->active.poison_for_test(); break;
      case Broken::Emulator: rig.shared->emulator.poison_for_test(); break;
      case Broken::Conns: rig.shared->conns.poison_for_test(); break;
      case Broken::Pending: rig.shared->pending.poison_for_test(); break;
    }
    ScriptedHost trusted = rig.attach("Trusted", id);
    ASSERT_EQ(trusted.next(), InputMsg(InputMsg::PairingAccepted{}));
    trusted.send(InputMsg::Enter{});
    trusted.send(InputMsg::Key{30, true});
    ASSERT_TRUE(trusted.ping());
    const bool injects = broken == Broken::Conns || broken == Broken::Pending;
    EXPECT_EQ(rig.record->calls().size(), injects ? 2u : 0u);

    ScriptedHost unknown = rig.attach("Unknown");
    if (broken == Broken::Pending) {
      EXPECT_EQ(unknown.next(), InputMsg(InputMsg::PairingDeclined{}));
    } else {
      EXPECT_EQ(unknown.next(), InputMsg(InputMsg::PairingPending{unknown.code()}));
      EXPECT_TRUE(unknown.ping());
    }
    if (broken == Broken::Emulator) {
      EXPECT_EQ(rig.shared->needs(), std::vector<std::string>{});
    }
    trusted.close();
    unknown.close();
    rig.end_sessions();
  }
}

}  // namespace
}  // namespace quorbel::testing
