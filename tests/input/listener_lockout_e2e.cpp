// A host on the LAN that keeps many connections open without finishing a handshake (silent,
// dripping a byte every 2.9 s, stopped half way, or hanging up as soon as it is connected;
// or silent while each of its addresses completes a stranger's handshake now and then),
// and opens each again as soon as it is dropped, from one address or from 16: the trusted
// controlling device and an audio sender still get in, and a trusted link whose handshake
// completed is answered, never closed. The crowd reaches its full size before the trusted
// devices try. How fast they get in (within 3 s, every time, with every core busy) is
// bench/listener_lockout's to show; the bound here only catches a lock-out, so the test
// holds on a loaded machine too.

#include <gtest/gtest.h>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/rigs/lockout_lab.hpp"

namespace quorbel::testing {
namespace {

using namespace std::chrono_literals;
using Listener = LockoutLab::Listener;

// Far beyond what the user is promised (3 s): only a device that cannot get in misses it.
constexpr auto LOCKED_OUT = 30s;

const char* listener_name(Listener which) { return which == Listener::Input ? "input" : "audio"; }

TEST(ListenerLockout, TrustedDevicesGetInWhileACrowdHoldsConnections) {
  auto lab = LockoutLab::create();
  if (!lab) GTEST_SKIP() << lab.error();
  CapturedLog log("warn");
  struct Case {
    int addresses;
    int connections;
  };
  const Case crowds[] = {{1, 16}, {1, 200}, {16, 16}, {16, 200}};
  for (Listener which : {Listener::Input, Listener::Audio}) {
    for (const auto& c : crowds) {
      for (Hostility how : {Hostility::Silent, Hostility::Drip, Hostility::HalfWay, Hostility::Reconnect,
                            Hostility::Handshaking}) {
        SCOPED_TRACE(fmt::format("{}: {} {} connections from {} address(es)", listener_name(which), c.connections,
                                 hostility_name(how), c.addresses));
        auto crowd = (*lab)->crowd(which, c.addresses, c.connections, how);
        // The listener has had the crowd at its door for a while: every place it gives a
        // stranger is taken.
        ASSERT_TRUE(eventually([&] { return crowd->made() >= static_cast<std::uint64_t>(c.connections); }, LOCKED_OUT));
        std::this_thread::sleep_for(300ms);
        int closed_after_handshake = 0;
        auto took = (*lab)->get_in(which, LOCKED_OUT, &closed_after_handshake);
        EXPECT_TRUE(took.has_value()) << "the trusted device was locked out";
        EXPECT_EQ(closed_after_handshake, 0) << "a trusted link was closed after its handshake instead of answered";
        // And the other listener is not disturbed by a crowd at this one.
        Listener other = which == Listener::Input ? Listener::Audio : Listener::Input;
        EXPECT_TRUE((*lab)->get_in(other, LOCKED_OUT).has_value()) << "the other listener was locked too";
      }
    }
  }
  // However many connections were refused or dropped, the log holds a few lines, the
  // refusals of the addresses that keep coming back among them.
  const auto drops = log.matching("Too many ").size();
  EXPECT_GT(drops, 0u);
  EXPECT_LT(drops, 200u);
  const auto refusals = log.matching(": its connections keep ending without a handshake").size();
  EXPECT_GT(log.matching("[HANDSHAKE] Refusing ").size(), 0u);
  EXPECT_GT(log.matching("[INPUT] Refusing ").size(), 0u);
  EXPECT_LT(refusals, 200u);
}

}  // namespace
}  // namespace quorbel::testing
