// The layers of src/: every `#include "…"` of ours stays inside the table of modules in
// src/modules.txt (a module includes its own headers and those of the modules it names),
// the table names lower modules only, and its list of exceptions holds exactly the includes
// that still break it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/common/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Module {
  std::string name;
  std::vector<std::string> folders;
  std::set<std::string> uses;
};

struct Table {
  std::vector<Module> modules;                               // lowest first
  std::map<std::string, std::string> folder_module;          // folder (relative to src/) -> module
  std::set<std::pair<std::string, std::string>> exceptions;  // (file, header), both relative to src/
  std::vector<std::string> errors;                           // lines that could not be read
};

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

Table read_table(const fs::path& file) {
  Table table;
  std::ifstream in(file);
  if (!in) {
    table.errors.push_back(file.string() + ": cannot be read");
    return table;
  }
  std::set<std::string> known;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = file.filename().string() + ":" + std::to_string(number) + ": ";
    auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    auto w = words(line);
    if (w[0] == "exception") {
      if (w.size() != 3) {
        table.errors.push_back(where + "an exception names one file and one header");
        continue;
      }
      table.exceptions.emplace(w[1], w[2]);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      table.errors.push_back(where + "no colon before the modules it may include");
      continue;
    }
    auto head = words(line.substr(0, colon));
    if (head.size() < 2) {
      table.errors.push_back(where + "a module needs a name and at least one folder");
      continue;
    }
    Module module{head[0], {head.begin() + 1, head.end()}, {}};
    for (const auto& use : words(line.substr(colon + 1))) {
      // Only modules above this line: the table is an order, so it has no cycle.
      if (!known.contains(use)) {
        table.errors.push_back(where + module.name + " may include " + use +
                               ", which is not a module listed above it");
      }
      module.uses.insert(use);
    }
    for (const auto& folder : module.folders) {
      if (!table.folder_module.emplace(folder, module.name).second) {
        table.errors.push_back(where + "folder " + folder + " belongs to two modules");
      }
    }
    known.insert(module.name);
    table.modules.push_back(std::move(module));
  }
  return table;
}

struct Include {
  std::string file;    // relative to src/
  int line = 0;
  std::string header;  // relative to src/
};

// The includes of ours (headers that exist under src/) in every source file under src/.
std::vector<Include> project_includes(const fs::path& src) {
  static const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  std::vector<Include> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".c")) continue;
    const std::string file = entry.path().lexically_relative(src).string();
    std::ifstream in(entry.path());
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      ++number;
      std::smatch m;
      if (!std::regex_search(text, m, include)) continue;
      const std::string header = m[1];
      // Generated files (protocol headers, the icon's bytes) are not under src/.
      if (fs::exists(src / header)) out.push_back({file, number, header});
    }
  }
  std::sort(out.begin(), out.end(), [](const Include& a, const Include& b) {
    return std::tie(a.file, a.line) < std::tie(b.file, b.line);
  });
  return out;
}

std::string folder_of(const std::string& file) {
  auto folder = fs::path(file).parent_path().string();
  return folder.empty() ? "." : folder;
}

// Every break of the table, one line each ("<file>:<line>: …"), and every exception that no
// longer matches an include.
std::vector<std::string> check_layers(const fs::path& src, const Table& table) {
  std::vector<std::string> out = table.errors;
  std::map<std::string, const Module*> by_name;
  for (const auto& m : table.modules) by_name[m.name] = &m;
  auto module_of = [&](const std::string& file) -> const Module* {
    auto it = table.folder_module.find(folder_of(file));
    return it == table.folder_module.end() ? nullptr : by_name[it->second];
  };
  std::set<std::pair<std::string, std::string>> used_exceptions;
  std::set<std::string> homeless;
  for (const auto& inc : project_includes(src)) {
    const Module* from = module_of(inc.file);
    const Module* to = module_of(inc.header);
    if (from == nullptr) {
      if (homeless.insert(folder_of(inc.file)).second) {
        out.push_back("src/" + inc.file + ": its folder " + folder_of(inc.file) + " is in no module");
      }
      continue;
    }
    if (to == nullptr || from == to || from->uses.contains(to->name)) continue;
    if (table.exceptions.contains({inc.file, inc.header})) {
      used_exceptions.emplace(inc.file, inc.header);
      continue;
    }
    out.push_back("src/" + inc.file + ":" + std::to_string(inc.line) + ": includes " + inc.header +
                  " of module " + to->name + ", which module " + from->name + " may not include");
  }
  for (const auto& e : table.exceptions) {
    if (!used_exceptions.contains(e)) {
      out.push_back("exception " + e.first + " " + e.second + " matches no include that breaks the table: remove it");
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Layers, EveryIncludeOfOursKeepsToTheTable) {
  const fs::path src = fs::path(QUORBEL_SOURCE_DIR) / "src";
  const Table table = read_table(src / "modules.txt");
  ASSERT_FALSE(table.modules.empty());
  auto breaks = check_layers(src, table);
  EXPECT_TRUE(breaks.empty()) << joined(breaks);
}

// A small tree shows what the check reports: an include upward, a module that names one
// above it, a folder of no module, an exception that no longer applies.
class LayersFixture : public ::testing::Test {
 protected:
  quorbel::testing::TempDir dir{"quorbel-layers"};
  fs::path src() const { return dir.path() / "src"; }
  void write(const std::string& file, const std::string& text) const {
    fs::create_directories((src() / file).parent_path());
    std::ofstream(src() / file) << text;
  }
  std::vector<std::string> check(const std::string& table) const {
    write("modules.txt", table);
    return check_layers(src(), read_table(src() / "modules.txt"));
  }
};

TEST_F(LayersFixture, ReportsEachBreakWithFileAndLine) {
  write("low/a.hpp", "#pragma once\n#include <vector>\n");
  write("low/a.cpp", "#include \"low/a.hpp\"\n\n#include \"high/b.hpp\"\n");
  write("high/b.hpp", "#pragma once\n#include \"low/a.hpp\"\n#include \"generated.h\"\n");
  write("stray/c.cpp", "#include \"low/a.hpp\"\n");
  const std::string modules = "low low :\nhigh high : low\n";

  auto breaks = check(modules);
  ASSERT_EQ(breaks.size(), 2u) << joined(breaks);
  EXPECT_EQ(breaks[0], "src/low/a.cpp:3: includes high/b.hpp of module high, which module low may not include");
  EXPECT_EQ(breaks[1], "src/stray/c.cpp: its folder stray is in no module");

  // Marked as an exception, the upward include passes; once it is gone, so must the mark.
  EXPECT_EQ(check(modules + "stray stray : low\nexception low/a.cpp high/b.hpp\n"), std::vector<std::string>{});
  write("low/a.cpp", "#include \"low/a.hpp\"\n");
  EXPECT_EQ(check(modules + "stray stray : low\nexception low/a.cpp high/b.hpp\n"),
            std::vector<std::string>{
                "exception low/a.cpp high/b.hpp matches no include that breaks the table: remove it"});
}

TEST_F(LayersFixture, TheTableIsAnOrderWithoutCycles) {
  write("a/a.hpp", "#pragma once\n");
  auto breaks = check("a a : b\nb b : a\n");
  ASSERT_EQ(breaks.size(), 1u) << joined(breaks);
  EXPECT_EQ(breaks[0], "modules.txt:1: a may include b, which is not a module listed above it");
  breaks = check("a a :\nb a :\n");
  ASSERT_EQ(breaks.size(), 1u) << joined(breaks);
  EXPECT_EQ(breaks[0], "modules.txt:2: folder a belongs to two modules");
}

}  // namespace
