// The layers of src/ and of the tests: every `#include "…"` of ours in src/ stays inside the
// table of modules in src/modules.txt (a module includes its own headers and those of the
// modules it names), the table names lower modules only, and its list of exceptions holds
// exactly the includes that still break it; each module links the external libraries its
// files include (the table's `links` lines), and no others. A test includes only the module
// it tests (the module of its folder, as the build links it), the modules below that one,
// the fixtures and the test files of those modules; a fixture includes any module, the
// fixtures of its own kind and of the kinds before it, and never a test file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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
  std::map<std::string, std::set<std::string>> links;        // module -> external libraries it links
  std::map<std::string, std::string> test_folder_module;     // folder (relative to tests/) -> module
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
    if (w[0] == "links" || w[0] == "tests") {
      if (w.size() < 3 || (w[0] == "tests" && w.size() != 3)) {
        table.errors.push_back(where + (w[0] == "links" ? "a links line names a module and its libraries"
                                                         : "a tests line names one folder and one module"));
        continue;
      }
      const std::string& module = w[0] == "links" ? w[1] : w[2];
      if (!known.contains(module)) {
        table.errors.push_back(where + module + " is not a module listed above");
        continue;
      }
      if (w[0] == "links") {
        table.links[module].insert(w.begin() + 2, w.end());
      } else {
        table.test_folder_module[w[1]] = module;
      }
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
  std::string file;    // relative to the tree read (src/ or tests/)
  int line = 0;
  std::string header;  // as written
  bool angled = false;  // <header> rather than "header"
};

// Every include in every source file under dir, in file and line order.
std::vector<Include> read_includes(const fs::path& dir) {
  static const std::regex include(R"re(^\s*#\s*include\s*(["<])([^">]+)[">])re");
  std::vector<Include> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".c")) continue;
    const std::string file = entry.path().lexically_relative(dir).string();
    std::ifstream in(entry.path());
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      ++number;
      std::smatch m;
      if (!std::regex_search(text, m, include)) continue;
      out.push_back({file, number, m[2], m[1] == "<"});
    }
  }
  std::sort(out.begin(), out.end(), [](const Include& a, const Include& b) {
    return std::tie(a.file, a.line) < std::tie(b.file, b.line);
  });
  return out;
}

// The includes of ours (headers that exist under src/) in every source file under src/.
std::vector<Include> project_includes(const fs::path& src) {
  std::vector<Include> out;
  for (auto& inc : read_includes(src)) {
    // Generated files (protocol headers, the icon's bytes) are not under src/.
    if (!inc.angled && fs::exists(src / inc.header)) out.push_back(std::move(inc));
  }
  return out;
}

// The external libraries a `links` line may name, by the headers that belong to them (the
// first that matches counts, so the X extensions come before the core).
const std::vector<std::pair<std::string, std::string>>& library_headers() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"sodium.h", "sodium"},         {"sodium/", "sodium"},
      {"opus/", "opus"},              {"opus.h", "opus"},
      {"pulse/", "pulse"},            {"xkbcommon/", "xkbcommon"},
      {"xcb/xinput.h", "xcb-xinput"}, {"xcb/xfixes.h", "xcb-xfixes"},
      {"xcb/xtest.h", "xcb-xtest"},   {"xcb/", "xcb"},
      {"gdk-pixbuf/", "gdk-pixbuf"},  {"wayland-client", "wayland-client"},
      {"gio/", "gio"},
  };
  return table;
}

std::optional<std::string> library_of(const std::string& header) {
  for (const auto& [prefix, library] : library_headers()) {
    if (header.starts_with(prefix)) return library;
  }
  return std::nullopt;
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

std::string at(const std::string& tree, const Include& inc) {
  return tree + "/" + inc.file + ":" + std::to_string(inc.line) + ": ";
}

// Every external include of src/ whose library the module does not link, and every library a
// `links` line names that no file of the module includes.
std::vector<std::string> check_links(const fs::path& src, const Table& table) {
  std::vector<std::string> out;
  std::set<std::pair<std::string, std::string>> used;
  for (const auto& inc : read_includes(src)) {
    if (!inc.angled) continue;
    const auto library = library_of(inc.header);
    const auto home = table.folder_module.find(folder_of(inc.file));
    if (!library || home == table.folder_module.end()) continue;  // a file of no module: check_layers says so
    const std::string& module = home->second;
    if (auto links = table.links.find(module); links != table.links.end() && links->second.contains(*library)) {
      used.emplace(module, *library);
      continue;
    }
    out.push_back(at("src", inc) + "includes <" + inc.header + "> of library " + *library + ", which module " +
                  module + " does not link (links " + module + " " + *library + ")");
  }
  for (const auto& [module, libraries] : table.links) {
    for (const auto& library : libraries) {
      if (!used.contains({module, library})) {
        out.push_back("links " + module + " " + library + ": no file of module " + module + " includes it: remove it");
      }
    }
  }
  return out;
}

// The kinds of fixture, lowest first (QUORBEL_FIXTURE_KINDS in tests/CMakeLists.txt).
const std::vector<std::string> FIXTURE_KINDS = {"common", "env", "fakes", "probes", "rigs"};

std::string kind_order() {
  std::string out;
  for (const auto& kind : FIXTURE_KINDS) out += (out.empty() ? "" : " < ") + kind;
  return out;
}

// The kind of a file under tests/fixtures/, or nothing for a file outside it; "" for a file
// in no kind's folder.
std::optional<std::string> kind_of(const std::string& rel) {
  const fs::path path(rel);
  auto part = path.begin();
  if (part == path.end() || *part != "fixtures") return std::nullopt;
  ++part;
  if (part == path.end() || std::next(part) == path.end()) return std::string();
  const std::string kind = part->string();
  return std::find(FIXTURE_KINDS.begin(), FIXTURE_KINDS.end(), kind) == FIXTURE_KINDS.end() ? std::string() : kind;
}

// The module a test tests, as the build links it (quorbel_test_module_of in
// cmake/modules.cmake): the module a `tests` line gives its folder or the module of the
// deepest folder of the table that its folder matches; nothing at the top of tests/ or in
// a folder that matches no module.
std::optional<std::string> tested_module(const Table& table, const std::string& rel) {
  for (auto folder = fs::path(rel).parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (auto it = table.test_folder_module.find(folder.string()); it != table.test_folder_module.end()) {
      return it->second;
    }
    if (auto it = table.folder_module.find(folder.string()); it != table.folder_module.end()) return it->second;
  }
  return std::nullopt;
}

// A module and every module below it that it may include, and theirs, and so on: what its
// library links.
std::set<std::string> closure(const Table& table, const std::string& module) {
  std::map<std::string, const Module*> by_name;
  for (const auto& m : table.modules) by_name[m.name] = &m;
  std::set<std::string> out{module};
  std::vector<std::string> pending{module};
  while (!pending.empty()) {
    auto it = by_name.find(pending.back());
    pending.pop_back();
    if (it == by_name.end()) continue;
    for (const auto& use : it->second->uses) {
      if (out.insert(use).second) pending.push_back(use);
    }
  }
  return out;
}

// Every include in tests/ that a test or a fixture may not make: a test includes its module's
// closure, the fixtures and the test files of that closure; a fixture includes any module,
// its own kind and the kinds before it, and no test file.
std::vector<std::string> check_tests(const fs::path& root, const Table& table) {
  const fs::path src = root / "src";
  const fs::path tests = root / "tests";
  std::vector<std::string> out;
  std::set<std::string> reported;
  auto module_of_header = [&](const std::string& header) -> std::string {
    auto it = table.folder_module.find(folder_of(header));
    return it == table.folder_module.end() ? std::string() : it->second;
  };
  auto describe = [](const std::optional<std::string>& module) {
    return module ? "a test of module " + *module : std::string("a test of no module");
  };
  for (const auto& inc : read_includes(tests)) {
    const auto kind = kind_of(inc.file);
    const auto module = kind ? std::nullopt : tested_module(table, inc.file);
    const std::string folder = fs::path(inc.file).parent_path().string();
    if (kind && kind->empty()) {
      if (reported.insert(folder).second) out.push_back("tests/" + inc.file + ": its folder is no kind of fixture");
      continue;
    }
    if (!kind && !module && !folder.empty()) {
      if (reported.insert(folder).second) {
        out.push_back("tests/" + inc.file + ": its folder " + folder + " matches no module");
      }
      continue;
    }
    if (inc.angled) continue;
    // Resolved as the compiler does: beside the file first, then src/, then tests/.
    std::optional<std::string> test_file;
    std::string header_module;
    if (const fs::path beside = (tests / folder / inc.header).lexically_normal();
        fs::is_regular_file(beside) && !beside.lexically_relative(tests).string().starts_with("..")) {
      test_file = beside.lexically_relative(tests).string();
    } else if (fs::is_regular_file(src / inc.header)) {
      header_module = module_of_header(inc.header);
    } else if (fs::is_regular_file(tests / inc.header)) {
      test_file = fs::path(inc.header).lexically_normal().string();
    } else {
      continue;  // generated (protocol headers) or not ours
    }
    if (test_file) {
      if (const auto included_kind = kind_of(*test_file)) {
        const auto rank = [](const std::string& k) {
          return std::find(FIXTURE_KINDS.begin(), FIXTURE_KINDS.end(), k) - FIXTURE_KINDS.begin();
        };
        if (kind && !included_kind->empty() && rank(*included_kind) > rank(*kind)) {
          out.push_back(at("tests", inc) + "includes " + inc.header + " of kind " + *included_kind +
                        ", which a fixture of kind " + *kind + " may not include (" + kind_order() + ")");
        }
        continue;
      }
      if (kind) {
        out.push_back(at("tests", inc) + "includes the test file tests/" + *test_file +
                      ", which no fixture may include");
        continue;
      }
      const auto other = tested_module(table, *test_file);
      const bool allowed = other ? module && closure(table, *module).contains(*other)
                                 : fs::path(*test_file).parent_path().string() == folder;
      if (!allowed) {
        out.push_back(at("tests", inc) + "includes the test file tests/" + *test_file + " of " + describe(other) +
                      ", which " + describe(module) + " may not include");
      }
      continue;
    }
    if (kind || header_module.empty()) continue;  // a fixture includes any module
    if (!module || !closure(table, *module).contains(header_module)) {
      out.push_back(at("tests", inc) + "includes " + inc.header + " of module " + header_module + ", which " +
                    describe(module) + " may not include");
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

TEST(Layers, EachModuleLinksTheLibrariesItsFilesInclude) {
  const fs::path src = fs::path(QUORBEL_SOURCE_DIR) / "src";
  const Table table = read_table(src / "modules.txt");
  ASSERT_FALSE(table.links.empty());
  auto breaks = check_links(src, table);
  EXPECT_TRUE(breaks.empty()) << joined(breaks);
}

TEST(Layers, TestsIncludeTheirModuleAndFixturesKeepTheirKindOrder) {
  const fs::path root(QUORBEL_SOURCE_DIR);
  const Table table = read_table(root / "src" / "modules.txt");
  ASSERT_FALSE(table.modules.empty());
  auto breaks = check_tests(root, table);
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
  void write_test(const std::string& file, const std::string& text) const {
    fs::create_directories((dir.path() / "tests" / file).parent_path());
    std::ofstream(dir.path() / "tests" / file) << text;
  }
  std::vector<std::string> check(const std::string& table) const {
    write("modules.txt", table);
    const Table read = read_table(src() / "modules.txt");
    auto out = check_layers(src(), read);
    for (auto& more : {check_links(src(), read), check_tests(dir.path(), read)}) {
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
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

// A module that includes a library's header links it; a library linked for nothing goes.
TEST_F(LayersFixture, ReportsALibraryIncludedButNotLinkedAndOneLinkedForNothing) {
  write("low/a.cpp", "#include <vector>\n#include <sodium.h>\n");
  write("high/b.cpp", "#include \"low/a.hpp\"\n#include <xcb/xtest.h>\n");
  write("low/a.hpp", "#pragma once\n");
  const std::string modules = "low low :\nhigh high : low\n";

  auto breaks = check(modules + "links high xcb opus\n");
  ASSERT_EQ(breaks.size(), 4u) << joined(breaks);
  EXPECT_EQ(breaks[0], "src/high/b.cpp:2: includes <xcb/xtest.h> of library xcb-xtest, which module high does not "
                       "link (links high xcb-xtest)");
  EXPECT_EQ(breaks[1], "src/low/a.cpp:2: includes <sodium.h> of library sodium, which module low does not link "
                       "(links low sodium)");
  EXPECT_EQ(breaks[2], "links high opus: no file of module high includes it: remove it");
  EXPECT_EQ(breaks[3], "links high xcb: no file of module high includes it: remove it");

  EXPECT_EQ(check(modules + "links low sodium\nlinks high xcb-xtest\n"), std::vector<std::string>{});
}

// A test includes its module, the modules below it, the fixtures and the test files of those
// modules; a fixture includes any module and the kinds up to its own, but no test file.
TEST_F(LayersFixture, ReportsATestOrFixtureThatIncludesAboveItself) {
  write("low/a.hpp", "#pragma once\n");
  write("mid/m.hpp", "#pragma once\n#include \"low/a.hpp\"\n");
  write("high/b.hpp", "#pragma once\n#include \"mid/m.hpp\"\n");
  const std::string modules = "low low :\nmid mid : low\nhigh high : mid\n";
  // Allowed: below through the closure (high reaches low through mid), fixtures of any
  // kind, a test file of a module below, a fixture including any module and a lower kind.
  write_test("high/b_test.cpp", "#include \"high/b.hpp\"\n#include \"low/a.hpp\"\n"
                                "#include \"fixtures/rigs/r.hpp\"\n#include \"mid/m_helper.hpp\"\n");
  write_test("mid/m_helper.hpp", "#pragma once\n#include \"mid/m.hpp\"\n");
  write_test("fixtures/rigs/r.hpp", "#pragma once\n#include \"high/b.hpp\"\n#include \"fixtures/env/e.hpp\"\n");
  write_test("fixtures/env/e.hpp", "#pragma once\n#include \"low/a.hpp\"\n");
  write_test("layers_test.cpp", "#include \"fixtures/env/e.hpp\"\n");
  EXPECT_EQ(check(modules), std::vector<std::string>{});

  // Planted: a test of mid that includes high's header (upward) and another of high's test
  // files, a test of low reaching mid by a relative path, a fixture of env that includes
  // rigs and a test file, a file at the top that includes a module, a test folder of no module.
  write_test("mid/m_test.cpp", "#include \"mid/m.hpp\"\n\n#include \"high/b.hpp\"\n#include \"../high/b_helper.hpp\"\n");
  write_test("high/b_helper.hpp", "#pragma once\n");
  write_test("low/sub/a_test.cpp", "#include \"../../mid/m_helper.hpp\"\n");
  write_test("fixtures/env/e.cpp", "#include \"fixtures/env/e.hpp\"\n#include \"fixtures/rigs/r.hpp\"\n"
                                   "#include \"mid/m_helper.hpp\"\n");
  write_test("top_test.cpp", "#include \"low/a.hpp\"\n");
  write_test("stray/s_test.cpp", "#include \"low/a.hpp\"\n");
  auto breaks = check(modules);
  ASSERT_EQ(breaks.size(), 7u) << joined(breaks);
  EXPECT_EQ(breaks[0], "tests/fixtures/env/e.cpp:2: includes fixtures/rigs/r.hpp of kind rigs, which a fixture of "
                       "kind env may not include (common < env < fakes < probes < rigs)");
  EXPECT_EQ(breaks[1], "tests/fixtures/env/e.cpp:3: includes the test file tests/mid/m_helper.hpp, which no "
                       "fixture may include");
  EXPECT_EQ(breaks[2], "tests/low/sub/a_test.cpp:1: includes the test file tests/mid/m_helper.hpp of a test of "
                       "module mid, which a test of module low may not include");
  EXPECT_EQ(breaks[3], "tests/mid/m_test.cpp:3: includes high/b.hpp of module high, which a test of module mid "
                       "may not include");
  EXPECT_EQ(breaks[4], "tests/mid/m_test.cpp:4: includes the test file tests/high/b_helper.hpp of a test of "
                       "module high, which a test of module mid may not include");
  EXPECT_EQ(breaks[5], "tests/stray/s_test.cpp: its folder stray matches no module");
  EXPECT_EQ(breaks[6], "tests/top_test.cpp:1: includes low/a.hpp of module low, which a test of no module may not "
                       "include");

  // A `tests` line gives a folder the module it tests.
  write_test("mid/m_test.cpp", "#include \"mid/m.hpp\"\n");
  write_test("low/sub/a_test.cpp", "#include \"low/a.hpp\"\n");
  write_test("fixtures/env/e.cpp", "#include \"fixtures/env/e.hpp\"\n");
  write_test("top_test.cpp", "#include \"fixtures/env/e.hpp\"\n");
  write_test("stray/s_test.cpp", "#include \"high/b.hpp\"\n");
  EXPECT_EQ(check(modules + "tests stray high\n"), std::vector<std::string>{});
}

}  // namespace
