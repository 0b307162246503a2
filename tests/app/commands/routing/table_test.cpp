// The command table against the page's own lists: the wrappers the UI calls the backend
// through, and the fake backend its browser tests run against. A command added, renamed or
// dropped on one side only fails here, by name.
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/commands/routing/table.hpp"
#include "support/files/files.hpp"

namespace fs = std::filesystem;
namespace commands = quorbel::app::commands;

namespace {

using Names = std::set<std::string>;

// Served for callers other than the page (the virtual-microphone tests tidy up with it);
// the UI never calls it, so neither of its lists names it.
const Names NOT_CALLED_BY_THE_UI = {"destroy_virtual_mic"};

// The one file of this name under root (the UI's folders move; its file names stay).
std::expected<fs::path, std::string> find_one(const fs::path& root, const std::string& file_name) {
  std::vector<fs::path> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == "node_modules") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().filename() == file_name) found.push_back(it->path());
  }
  if (found.size() != 1) {
    return std::unexpected("expected one " + file_name + " under " + root.string() + ", found " +
                           std::to_string(found.size()));
  }
  return found.front();
}

std::size_t count(const std::string& text, const std::regex& pattern) {
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern),
                                                std::sregex_iterator()));
}

Names captured(const std::string& text, const std::regex& pattern) {
  Names names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

// The names the wrappers pass to the bridge: `call("name", ...)` or `call<T>("name", ...)`.
// A call whose name is not a plain double-quoted text fails rather than going unread.
std::expected<Names, std::string> wrapper_names(const std::string& text) {
  static const std::regex any_call(R"(\bcall\s*(<[^()]*>)?\s*\()");
  static const std::regex named_call(R"re(\bcall\s*(?:<[^()]*>)?\s*\(\s*"([^"\\]+)")re");
  const std::size_t calls = count(text, any_call);
  const std::size_t named = count(text, named_call);
  if (calls == 0) return std::unexpected(std::string("no call(\"name\", ...) found"));
  if (named != calls) {
    return std::unexpected(std::to_string(calls - named) + " of " + std::to_string(calls) +
                           " calls do not start with a command name in double quotes");
  }
  return captured(text, named_call);
}

// The names the fake backend answers: the `case "name":` labels of its `switch (command)`,
// up to its `default:`.
std::expected<Names, std::string> fake_backend_names(const std::string& text) {
  const auto start = text.find("switch (command) {");
  if (start == std::string::npos) return std::unexpected(std::string("no switch (command) { found"));
  const auto end = text.find("default:", start);
  if (end == std::string::npos) return std::unexpected(std::string("the switch (command) has no default:"));
  const std::string body = text.substr(start, end - start);
  static const std::regex any_case(R"(\bcase\b)");
  static const std::regex named_case(R"re(\bcase\s+"([^"\\]+)"\s*:)re");
  const std::size_t cases = count(body, any_case);
  const std::size_t named = count(body, named_case);
  if (cases == 0) return std::unexpected(std::string("the switch (command) has no case"));
  if (named != cases) {
    return std::unexpected(std::to_string(cases - named) + " of " + std::to_string(cases) +
                           " cases are not a command name in double quotes");
  }
  return captured(body, named_case);
}

// The names of one UI file, read as text; a failure names the file.
template <typename Reader>
std::expected<Names, std::string> read_names(const fs::path& root, const std::string& file_name, Reader reader) {
  auto path = find_one(root, file_name);
  if (!path) return std::unexpected(path.error());
  auto text = quorbel::support::read_file(*path);
  if (!text) return std::unexpected(path->string() + ": " + text.error().text);
  auto names = reader(*text);
  if (!names) return std::unexpected(path->string() + ": " + names.error());
  return names;
}

Names table_names() {
  Names names;
  for (const auto& entry : commands::command_table()) names.insert(std::string(entry.name));
  return names;
}

// Each command on one side only, named; the table's commands the UI does not call are
// expected on the table's side only.
void expect_same_commands(const Names& list, const std::string& list_name) {
  const Names table = table_names();
  for (const auto& name : table) {
    const bool listed = list.count(name) == 1;
    if (NOT_CALLED_BY_THE_UI.count(name)) {
      EXPECT_FALSE(listed) << name << " is in " << list_name << ": drop it from NOT_CALLED_BY_THE_UI";
    } else {
      EXPECT_TRUE(listed) << name << " is in the command table but not in " << list_name;
    }
  }
  for (const auto& name : list) {
    EXPECT_TRUE(table.count(name)) << name << " is in " << list_name << " but not in the command table";
  }
  for (const auto& name : NOT_CALLED_BY_THE_UI) {
    EXPECT_TRUE(table.count(name)) << name << " is in NOT_CALLED_BY_THE_UI but not in the command table";
  }
}

const fs::path UI = fs::path(QUORBEL_SOURCE_DIR) / "ui";

TEST(CommandTable, NamesEachCommandOnceAndFindsItByItsWholeName) {
  Names seen;
  for (const auto& entry : commands::command_table()) {
    EXPECT_TRUE(seen.insert(std::string(entry.name)).second) << entry.name << " is in the table twice";
    EXPECT_NE(entry.handler, nullptr) << entry.name;
    EXPECT_EQ(commands::find_command(entry.name), &entry) << entry.name;
  }
  for (const char* other : {"", "get_platform", "get_platform_info ", "Get_platform_info", "plugin:autostart|"}) {
    EXPECT_EQ(commands::find_command(other), nullptr) << other;
  }
}

TEST(CommandTable, MatchesTheCommandsTheUiCalls) {
  auto names = read_names(UI / "src", "commands.ts", wrapper_names);
  ASSERT_TRUE(names) << names.error();
  expect_same_commands(*names, "the UI's commands.ts");
}

TEST(CommandTable, MatchesTheCommandsTheFakeBackendAnswers) {
  auto names = read_names(UI / "tests", "fake-backend.mjs", fake_backend_names);
  ASSERT_TRUE(names) << names.error();
  expect_same_commands(*names, "the browser tests' fake-backend.mjs");
}

// The readers stop on a file whose shape they do not know instead of finding fewer names.
TEST(CommandTable, ReadersFailOnAShapeTheyCannotRead) {
  struct Case {
    const char* text;
    bool wrappers;  // else the fake backend
    bool ok;
    const char* expect;  // the names read, or a part of the error
  };
  const Case cases[] = {
      {R"(import { call } from "./bridge";
          export const a = () => call<A[]>("get_a");
          export const b = (x: string) =>
            call<B | null>( "set_b", { x });
          export const c = () => call("get_a");)",
       true, true, "get_a set_b"},
      {"export const a = () => invoke(\"get_a\");", true, false, "no call(\"name\", ...) found"},
      {"export const a = () => call<A>('get_a');", true, false, "1 of 1 calls do not start"},
      {"const n = \"get_a\"; export const a = () => call<A>(n);", true, false, "1 of 1 calls do not start"},
      {R"(switch (command) {
            case "get_a": return 1;
            case "input_x": case "input_y":
              return null;
            default: throw "no";
          }
          switch (other) { case "not_a_command": })",
       false, true, "get_a input_x input_y"},
      {"switch (name) { case \"get_a\": return 1; }", false, false, "no switch (command) { found"},
      {"switch (command) { case \"get_a\": return 1; }", false, false, "has no default:"},
      {"switch (command) { case `get_a`: return 1; default: }", false, false, "1 of 1 cases are not"},
  };
  for (const auto& c : cases) {
    auto names = c.wrappers ? wrapper_names(c.text) : fake_backend_names(c.text);
    ASSERT_EQ(names.has_value(), c.ok) << c.text << "\n" << (names ? "" : names.error());
    if (c.ok) {
      std::string got;
      for (const auto& name : *names) got += (got.empty() ? "" : " ") + name;
      EXPECT_EQ(got, c.expect) << c.text;
    } else {
      EXPECT_NE(names.error().find(c.expect), std::string::npos) << c.text << "\ngave: " << names.error();
    }
  }
}

}  // namespace
