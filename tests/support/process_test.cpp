#include "support/process.hpp"

#include <gtest/gtest.h>

#include <string>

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

TEST(Process, InputReachesStandardInputWhileBothOutputsAreDrained) {
  using quorbel::support::ProcessOptions;
  // Larger than any pipe or socket buffer both ways: the child echoes as it reads, so
  // writing all input before reading output would deadlock.
  std::string input(1 << 20, 'x');
  for (std::size_t i = 0; i < input.size(); i += 4096) input[i] = '\n';
  auto r = run_process({"sh", "-c", "tee /dev/stderr"}, ProcessOptions{.input = input, .timeout = std::nullopt});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->out, input);
  EXPECT_EQ(r->err, input);
}

TEST(Process, ChildThatExitsWithoutReadingInputNeitherHangsNorRaisesSigpipe) {
  using quorbel::support::ProcessOptions;
  // With a default SIGPIPE disposition a failed write would end this test program.
  auto r = run_process({"sh", "-c", "exit 4"}, ProcessOptions{.input = std::string(4 << 20, 'y'), .timeout = std::nullopt});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_status, 4);

  auto killed = run_process({"sh", "-c", "kill -TERM $$"}, ProcessOptions{.input = std::string("z"), .timeout = std::nullopt});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_status, -1);
  EXPECT_EQ(killed->signal, 15);
}

TEST(Process, WithoutTimeoutASlowChildIsWaitedFor) {
  using quorbel::support::ProcessOptions;
  auto r = run_process({"sh", "-c", "sleep 0.3; echo done"}, ProcessOptions{.input = std::nullopt, .timeout = std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
}
