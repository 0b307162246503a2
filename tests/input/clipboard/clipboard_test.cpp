#include "input/clipboard/clipboard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quorbel::input::clipboard::ClipboardChunk;
using quorbel::input::clipboard::Content;
namespace clipboard = quorbel::input::clipboard;

TEST(ClipboardContent, ChunksHashesAndDescriptions) {
  auto sizes = [](const std::vector<ClipboardChunk>& cs) {
    std::vector<std::size_t> out;
    for (const auto& c : cs) out.push_back(c.data.size());
    return out;
  };
  auto text = clipboard::chunks(Content::text(std::string(70000, 'x')), 7);
  EXPECT_EQ(sizes(text), (std::vector<std::size_t>{32768, 32768, 4464}));
  for (const auto& c : text) {
    EXPECT_EQ(c.total, 70000u);
    EXPECT_EQ(c.kind, clipboard::KIND_TEXT);
    EXPECT_EQ(c.transfer_id, 7u);
  }
  EXPECT_EQ(sizes(clipboard::chunks(Content::text(std::string(65536, 'x')), 1)),
            (std::vector<std::size_t>{32768, 32768}));
  EXPECT_EQ(clipboard::chunks(Content::empty(), 3), (std::vector<ClipboardChunk>{{3, 0, 0, {}}}));
  EXPECT_EQ(clipboard::chunks(Content::image(""), 3), (std::vector<ClipboardChunk>{{3, 1, 0, {}}}));
  EXPECT_EQ(clipboard::chunks(Content::image("P"), 4), (std::vector<ClipboardChunk>{{4, 1, 1, {'P'}}}));

  EXPECT_FALSE(Content::empty().hash());
  EXPECT_FALSE(Content::text("").hash());
  EXPECT_EQ(Content::text("abc").hash(), Content::text("abc").hash());
  EXPECT_NE(Content::text("abc").hash(), Content::image("abc").hash());
  EXPECT_NE(Content::text("abc").hash(), Content::text("abd").hash());

  EXPECT_EQ(Content::text("hello").describe(), "5 bytes of text");
  EXPECT_EQ(Content::image(std::string(16777217, 'p')).describe(), "a 16384 KiB image");
  EXPECT_EQ(Content::image(std::string(1023, 'p')).describe(), "a 0 KiB image");
  EXPECT_EQ(Content::empty().describe(), "an empty clipboard");
}
