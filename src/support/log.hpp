#pragma once
// Logging on spdlog: one logger per target (the module path text, for example
// "quorbel_lib::audio::receiver"), all writing to one shared sink.
//
// QUORBEL_LOG sets the filter: comma-separated directives, each either a level
// ("debug") or "target=level" ("quorbel_lib::input=debug"). A target directive applies
// to that target and every target below it ("a::b" covers "a::b::c"); the longest
// matching directive wins; a bare level sets the default. Without the variable only
// warnings and errors are written. Levels: off, error, warn, info, debug, trace.
// QUORBEL_LOG_STYLE is auto, always or never and decides colour.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace quorbel::support::log {

using Logger = std::shared_ptr<spdlog::logger>;

// Reads QUORBEL_LOG and QUORBEL_LOG_STYLE; called once at start-up. Loggers made
// before it are re-levelled.
void init_from_env();

// Replaces the filter (same syntax as QUORBEL_LOG) and re-levels every logger.
void set_filter(std::string_view filter);

// The logger of a target, made on first use. Safe from any thread.
Logger get(std::string_view target);

// The level a target gets under the current filter.
spdlog::level::level_enum level_for(std::string_view target);

// Adds a sink that receives every line of every logger (tests capture lines with it).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace quorbel::support::log
