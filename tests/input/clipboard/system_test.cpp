#include "input/clipboard/system.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace clipboard = quorbel::input::clipboard;

TEST(ClipboardUriList, FileUrisAreDecodedOthersSkipped) {
  EXPECT_EQ(clipboard::parse_uri_list("# comment\r\nfile:///home/a/b%20c.png\r\nhttps://example.org/x\r\n"
                                      "file://localhost/tmp/%C3%A9t%C3%A9\nfile:/srv/plain\n\nfile://host\n"
                                      "FILE:///upper\nfile:///bad%zzescape\nfile:///nul%00byte\n"),
            (std::vector<std::string>{"/home/a/b c.png", "/tmp/\xC3\xA9t\xC3\xA9", "/srv/plain", "/upper",
                                      "/bad%zzescape"}));
  EXPECT_TRUE(clipboard::parse_uri_list("").empty());
}
