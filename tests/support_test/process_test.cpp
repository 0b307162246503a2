#include "support/process.hpp"

#include <gtest/gtest.h>

using quorbel::support::run_process;

TEST(Process, ArgumentsReachTheProgramUnchangedAndBothStreamsAreKept) {
  // Quotes, spaces and a dollar sign would all be changed by a shell.
  auto r = run_process({"sh", "-c", "printf '%s|' \"$@\"; printf 'oops' >&2; exit 3", "sh", "a b", "\"q\"", "$HOME", ""});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->out, "a b|\"q\"|$HOME||");
  EXPECT_EQ(r->err, "oops");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto r = run_process({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 300000u);
  EXPECT_TRUE(r->ok());
}

TEST(Process, MissingProgramAndTimeout) {
  auto missing = run_process({"quorbel-no-such-program-here"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  auto slow = run_process({"sleep", "5"}, std::chrono::milliseconds(100));
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->exit_status, -1);
}
