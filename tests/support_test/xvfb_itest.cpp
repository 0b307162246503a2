// The Xvfb fixture: servers started side by side get their own displays, an extension can
// be left out, and a killed server stops answering.
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include "support/pulse.hpp"  // run_capture_output

namespace quorbel::testing {
namespace {

std::expected<std::string, std::string> xdpyinfo(const std::string& display) {
  return run_capture_output({"xdpyinfo", "-display", display, "-queryExtensions"});
}

TEST(Xvfb, TwoServersSideBySideAnswerOnTheirOwnDisplays) {
  if (auto why = Xvfb::missing()) GTEST_SKIP() << *why;
  auto a = Xvfb::start();
  ASSERT_TRUE(a) << a.error();
  auto b = Xvfb::start({"-extension", "XTEST"}, "800x600x24");
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE((*a)->display(), (*b)->display());

  auto info_a = xdpyinfo((*a)->display());
  ASSERT_TRUE(info_a) << info_a.error();
  EXPECT_NE(info_a->find("XTEST"), std::string::npos);
  EXPECT_NE(info_a->find("1280x800 pixels"), std::string::npos);

  auto info_b = xdpyinfo((*b)->display());
  ASSERT_TRUE(info_b) << info_b.error();
  EXPECT_EQ(info_b->find("XTEST"), std::string::npos) << *info_b;
  EXPECT_NE(info_b->find("800x600 pixels"), std::string::npos);
}

TEST(Xvfb, KilledServerNoLongerAnswers) {
  if (auto why = Xvfb::missing()) GTEST_SKIP() << *why;
  auto x = Xvfb::start();
  ASSERT_TRUE(x) << x.error();
  std::string display = (*x)->display();
  ASSERT_TRUE(xdpyinfo(display));
  (*x)->kill();
  EXPECT_FALSE((*x)->running());
  EXPECT_FALSE(xdpyinfo(display));
}

TEST(ScopedEnv, SetsAndRestores) {
  ::setenv("QUORBEL_SCOPED_ENV_TEST", "before", 1);
  {
    ScopedEnv set("QUORBEL_SCOPED_ENV_TEST", std::string("during"));
    EXPECT_STREQ(std::getenv("QUORBEL_SCOPED_ENV_TEST"), "during");
    {
      ScopedEnv unset("QUORBEL_SCOPED_ENV_TEST", std::nullopt);
      EXPECT_EQ(std::getenv("QUORBEL_SCOPED_ENV_TEST"), nullptr);
    }
    EXPECT_STREQ(std::getenv("QUORBEL_SCOPED_ENV_TEST"), "during");
  }
  EXPECT_STREQ(std::getenv("QUORBEL_SCOPED_ENV_TEST"), "before");
  ::unsetenv("QUORBEL_SCOPED_ENV_TEST");
}

}  // namespace
}  // namespace quorbel::testing
