#include "support/log.hpp"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace quorbel::support::log {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  spdlog::level::level_enum level;
};

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) {
    lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  if (lower == "off") return spdlog::level::off;
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<Directive> parse_filter(std::string_view filter) {
  std::vector<Directive> out;
  while (!filter.empty()) {
    size_t comma = filter.find(',');
    std::string_view part = trim(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        out.push_back({"", *level});
      } else {
        // A bare target name turns everything on for it, as filters of this style do.
        out.push_back({std::string(part), spdlog::level::trace});
      }
    } else if (auto level = parse_level(trim(part.substr(eq + 1)))) {
      out.push_back({std::string(trim(part.substr(0, eq))), *level});
    }
  }
  return out;
}

bool covers(std::string_view directive, std::string_view target) {
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

struct State {
  std::mutex mutex;
  std::vector<Directive> directives;
  std::map<std::string, Logger, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::ansicolor_stderr_sink_mt> console =
      std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::automatic);

  State() {
    sink->add_sink(console);
    directives = parse_filter("warn");
  }
};

State& state() {
  static State s;
  return s;
}

spdlog::level::level_enum level_locked(const State& s, std::string_view target) {
  spdlog::level::level_enum level = spdlog::level::warn;
  size_t best = 0;
  for (const auto& d : s.directives) {
    if (d.target.empty()) {
      if (best == 0) level = d.level;
    } else if (covers(d.target, target) && d.target.size() >= best) {
      best = d.target.size();
      level = d.level;
    }
  }
  return level;
}

void relevel_locked(State& s) {
  for (auto& [name, logger] : s.loggers) logger->set_level(level_locked(s, name));
}

}  // namespace

void init_from_env() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const char* filter = std::getenv("QUORBEL_LOG");
  s.directives = parse_filter(filter != nullptr && *filter != '\0' ? filter : "warn");
  const char* style = std::getenv("QUORBEL_LOG_STYLE");
  std::string_view st = style != nullptr ? style : "auto";
  s.console->set_color_mode(st == "always"  ? spdlog::color_mode::always
                            : st == "never" ? spdlog::color_mode::never
                                            : spdlog::color_mode::automatic);
  relevel_locked(s);
}

void set_filter(std::string_view filter) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.directives = parse_filter(filter);
  relevel_locked(s);
}

spdlog::level::level_enum level_for(std::string_view target) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return level_locked(s, target);
}

Logger get(std::string_view target) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n: %v");
  logger->set_level(level_locked(s, target));
  logger->flush_on(spdlog::level::warn);
  s.loggers.emplace(std::string(target), logger);
  return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { state().sink->add_sink(std::move(sink)); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { state().sink->remove_sink(sink); }

}  // namespace quorbel::support::log
