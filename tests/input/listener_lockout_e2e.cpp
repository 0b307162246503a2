// A host on the LAN that keeps many connections open without finishing a handshake (silent,
// dripping a byte every 2.9 s, or stopped half way), and opens each again as soon as it is
// dropped, from one address or from 16: the trusted controlling device and an audio sender
// still get in within 3 s. The crowd reaches its full size before the trusted devices try.

#include <gtest/gtest.h>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/rigs/lockout_lab.hpp"

namespace quorbel::testing {
namespace {

using namespace std::chrono_literals;
using Listener = LockoutLab::Listener;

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
      for (Hostility how : {Hostility::Silent, Hostility::Drip, Hostility::HalfWay}) {
        SCOPED_TRACE(fmt::format("{}: {} {} connections from {} address(es)", listener_name(which), c.connections,
                                 hostility_name(how), c.addresses));
        auto crowd = (*lab)->crowd(which, c.addresses, c.connections, how);
        // The listener has had the crowd at its door for a while: every place it gives a
        // stranger is taken.
        ASSERT_TRUE(eventually([&] { return crowd->made() >= static_cast<std::uint64_t>(c.connections); }, 5s));
        std::this_thread::sleep_for(300ms);
        auto took = (*lab)->get_in(which, 3s);
        EXPECT_TRUE(took.has_value()) << "the trusted device did not get in within 3 s";
        // And the other listener is not disturbed by a crowd at this one.
        Listener other = which == Listener::Input ? Listener::Audio : Listener::Input;
        EXPECT_TRUE((*lab)->get_in(other, 3s).has_value()) << "the other listener was locked too";
      }
    }
  }
  // However many connections were refused or dropped, the log holds a few lines.
  const auto drops = log.matching("Too many ").size();
  EXPECT_GT(drops, 0u);
  EXPECT_LT(drops, 200u);
}

}  // namespace
}  // namespace quorbel::testing
