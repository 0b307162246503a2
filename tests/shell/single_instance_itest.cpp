// The single-instance guard on a private session bus: a later launch, on a connection of
// its own, is answered by the running instance's guard, and the callback sees its
// arguments and directory.

#include "shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "fixtures/common/eventually.hpp"
#include "fixtures/env/dbus_session.hpp"

namespace quorbel::shell {
namespace {

using namespace std::chrono_literals;

struct Launch {
  std::vector<std::string> argv;
  std::string cwd;
};

// What a later launch does: its own connection to the bus, one call to the guard. The
// reply, or the bus's error text.
std::expected<void, std::string> call_guard(const std::string& address, const std::vector<std::string>& argv,
                                            const std::string& cwd) {
  GError* error = nullptr;
  GDBusConnection* later = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (later == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected("cannot connect: " + text);
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const auto& a : argv) g_variant_builder_add(&args, "s", a.c_str());
  const std::string name(single_instance_name);
  const std::string path(single_instance_path);
  const std::string iface(single_instance_interface);
  // Far longer than any answer takes: only an instance that never answers runs it out.
  GVariant* reply =
      g_dbus_connection_call_sync(later, name.c_str(), path.c_str(), iface.c_str(), "ExecuteCallback",
                                  g_variant_new("(ass)", &args, cwd.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                  20000, nullptr, &error);
  g_object_unref(later);
  if (reply == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected(text);
  }
  g_variant_unref(reply);
  return {};
}

// The test's thread stands for the first instance's UI thread, busy with something else:
// it never runs the default main context. The later launch still gets its answer, as it
// does on a loaded machine while the window is being built.
TEST(SingleInstanceOnABus, LaterLaunchIsAnsweredWhileTheUiThreadIsBusy) {
  if (auto why = testing::DbusSession::missing()) GTEST_SKIP() << *why;
  auto* bus = testing::DbusSession::for_process();
  ASSERT_NE(bus, nullptr) << "the private bus did not start";

  std::mutex mutex;
  std::vector<Launch> launches;
  auto guard = SingleInstance::claim({"quorbel", "--minimized"}, [&](std::vector<std::string> argv, std::string cwd) {
    std::lock_guard lock(mutex);
    launches.push_back({std::move(argv), std::move(cwd)});
  });
  ASSERT_EQ(guard->role(), SingleInstance::Role::first);
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return launches.size();
  };

  const struct {
    std::vector<std::string> argv;
    std::string cwd;
  } cases[] = {
      {{"quorbel"}, "/tmp"},
      {{"quorbel", "--minimized", "ação"}, "/"},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    auto answered = call_guard(bus->address(), c.argv, c.cwd);
    ASSERT_TRUE(answered) << answered.error();
    ++expected;
    ASSERT_TRUE(testing::eventually([&] { return seen() == expected; }, 10s));
    std::lock_guard lock(mutex);
    EXPECT_EQ(launches.back().argv, c.argv);
    EXPECT_EQ(launches.back().cwd, c.cwd);
  }

  // Once the guard is gone nobody serves the object any more.
  guard.reset();
  EXPECT_FALSE(call_guard(bus->address(), {"quorbel"}, "/"));
  EXPECT_EQ(seen(), expected);
}

// A start-up that fails right after the claim (no display, say) destroys the guard before
// its thread has begun to wait: the destruction still ends, each time.
TEST(SingleInstanceOnABus, GuardDestroyedAtOnceStillEnds) {
  if (auto why = testing::DbusSession::missing()) GTEST_SKIP() << *why;
  ASSERT_NE(testing::DbusSession::for_process(), nullptr) << "the private bus did not start";
  auto ended = std::make_shared<std::atomic<int>>(0);
  // On a thread of its own, so that a destruction that never ends fails the test instead
  // of holding it.
  std::thread([ended] {
    for (int i = 0; i < 50; ++i) {
      auto guard = SingleInstance::claim({"quorbel"}, [](std::vector<std::string>, std::string) {});
      if (guard->role() != SingleInstance::Role::first) return;
      guard.reset();
      ended->fetch_add(1);
    }
  }).detach();
  EXPECT_TRUE(testing::eventually([&] { return ended->load() == 50; }, 60s)) << ended->load() << " of 50 ended";
}

}  // namespace
}  // namespace quorbel::shell
