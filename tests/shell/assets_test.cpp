#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

namespace quorbel::shell {
namespace {

std::string read_source(const std::string& path) {
  std::ifstream in(std::string(QUORBEL_UI_DIR) + path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Assets, EveryFileOfTheBuildDirectoryDecodesToItsSourceBytes) {
  std::set<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(QUORBEL_UI_DIR)) {
    if (entry.is_regular_file()) {
      on_disk.insert("/" + std::filesystem::relative(entry.path(), QUORBEL_UI_DIR).generic_string());
    }
  }
  std::set<std::string> in_table;
  for (const auto& asset : asset_table()) {
    in_table.insert(std::string(asset.path));
    auto bytes = decode(asset);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size(), asset.raw_size) << asset.path;
    EXPECT_EQ(*bytes, read_source(std::string(asset.path))) << asset.path;
    EXPECT_EQ(find_asset(asset.path), &asset);
  }
  EXPECT_EQ(in_table, on_disk);
  ASSERT_NE(find_asset("/index.html"), nullptr);
}

TEST(Assets, ThePageNamesOnlyFilesOfTheTable) {
  auto page = decode(*find_asset("/index.html"));
  ASSERT_TRUE(page);
  std::regex ref(R"re((?:src|href)="(/[^"]*)")re");
  int scripts_and_styles = 0;
  for (auto it = std::sregex_iterator(page->begin(), page->end(), ref); it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1];
    EXPECT_NE(find_asset(path), nullptr) << path;
    ++scripts_and_styles;
  }
  EXPECT_GE(scripts_and_styles, 2);  // the module script and the style sheet
}

TEST(Assets, LookUpIsByExactPath) {
  EXPECT_EQ(request_path("/"), "/index.html");
  EXPECT_EQ(request_path(""), "/index.html");
  EXPECT_EQ(request_path("/assets/x.js"), "/assets/x.js");
  for (const char* path : {"/INDEX.HTML", "/index.html/", "index.html", "//index.html", "/assets/../index.html",
                           "/%69ndex.html", "/assets", "/assets/", "/index.html\n"}) {
    EXPECT_EQ(find_asset(path), nullptr) << path;
  }
}

TEST(Assets, DataThatDoesNotDecodeToItsSizeFails) {
  const Asset& page = *find_asset("/index.html");
  Asset shorter = page;
  shorter.raw_size = page.raw_size - 1;
  Asset longer = page;
  longer.raw_size = page.raw_size + 1;
  Asset cut = page;
  cut.brotli = page.brotli.first(page.brotli.size() / 2);
  const unsigned char garbage[] = {0xff, 0x00, 0x12, 0x34};
  Asset junk{"/junk", garbage, 4};
  for (const Asset* bad : {&shorter, &longer, &cut, &junk}) {
    auto bytes = decode(*bad);
    EXPECT_FALSE(bytes) << bad->raw_size;
  }
}

TEST(Assets, MimeTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-abc.js", "text/javascript"},
      {"/assets/x.MJS", "text/javascript"},
      {"/assets/index-abc.css", "text/css"},
      {"/assets/inter-latin-wght-normal.woff2", "font/woff2"},
      {"/assets/a.woff", "font/woff"},
      {"/assets/a.svg", "image/svg+xml"},
      {"/assets/a.PNG", "image/png"},
      {"/assets/a.json", "application/json"},
      {"/assets/a.wasm", "application/wasm"},
      {"/assets/noext", "application/octet-stream"},
      {"/assets/.hidden", "application/octet-stream"},
      {"/assets.d/file", "application/octet-stream"},
      {"/assets/a.exe", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type(path), type) << path;
}

TEST(Assets, OwnOriginIsSchemeAndHostExactly) {
  const std::pair<const char*, bool> cases[] = {
      {"quorbel://localhost/index.html", true},
      {"quorbel://localhost/", true},
      {"quorbel://localhost", true},
      {"quorbel://localhost.evil/", false},
      {"quorbel://localhost@evil/", false},
      {"quorbel://localhost:8080/", false},
      {"quorbel://other/index.html", false},
      {"https://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [uri, ours] : cases) EXPECT_EQ(is_own_uri(uri), ours) << uri;
}

}  // namespace
}  // namespace quorbel::shell
