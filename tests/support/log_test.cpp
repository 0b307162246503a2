#include "support/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace qlog = quorbel::support::log;
using spdlog::level::level_enum;

TEST(LogFilter, DirectivesTable) {
  struct Case {
    const char* filter;
    const char* target;
    level_enum level;
  };
  const Case cases[] = {
      {"", "quorbel_lib::audio::receiver", spdlog::level::warn},
      {"debug", "quorbel_lib::audio::receiver", spdlog::level::debug},
      {"quorbel_lib::input=debug,warn", "quorbel_lib::input::secure", spdlog::level::debug},
      {"quorbel_lib::input=debug,warn", "quorbel_lib::input", spdlog::level::debug},
      {"quorbel_lib::input=debug,warn", "quorbel_lib::inputx", spdlog::level::warn},
      {"quorbel_lib::input=debug,warn", "quorbel_lib::audio", spdlog::level::warn},
      {"warn,quorbel_lib=info,quorbel_lib::audio=off", "quorbel_lib::audio::codec", spdlog::level::off},
      {"warn,quorbel_lib=info,quorbel_lib::audio=off", "quorbel_lib::discovery", spdlog::level::info},
      {"ERROR", "x", spdlog::level::err},
      {"nonsense=loud,info", "x", spdlog::level::info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    qlog::set_filter(c.filter[0] == '\0' ? "warn" : c.filter);
    EXPECT_EQ(qlog::level_for(c.target), c.level);
  }
  qlog::set_filter("warn");
}

TEST(LogFilter, ExistingLoggersAreReleveledAndLinesReachExtraSinks) {
  auto logger = qlog::get("quorbel_lib::test::relevel");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  qlog::add_sink(sink);
  logger->debug("[TEST] hidden");
  qlog::set_filter("quorbel_lib::test=debug");
  logger->debug("[TEST] shown {}", 1);
  qlog::set_filter("warn");
  qlog::remove_sink(sink);
  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[TEST] shown 1"), std::string::npos);
  EXPECT_NE(lines[0].find("quorbel_lib::test::relevel"), std::string::npos);
}
