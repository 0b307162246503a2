#include "input/clipboard/desktop.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "fixtures/fakes/fake_clipboard.hpp"
#include "fixtures/fakes/fake_system_clipboard.hpp"
#include "i18n/i18n.hpp"

namespace clipboard = quorbel::input::clipboard;
using clipboard::Content;
using clipboard::Desktop;
using clipboard::RgbaImage;
using quorbel::testing::CapturedLog;
using quorbel::testing::FakeChangeWatch;
using quorbel::testing::FakeSystemClipboard;
using quorbel::testing::FakeSystemState;
using quorbel::testing::FakeWatchState;

namespace {

RgbaImage picture(std::uint8_t shade) {
  RgbaImage image{3, 2, {}};
  for (int i = 0; i < 6; ++i) image.pixels.insert(image.pixels.end(), {shade, static_cast<std::uint8_t>(i * 40), 7, 255});
  return image;
}

std::string png_of(const RgbaImage& image) {
  auto png = clipboard::encode_png(image.width, image.height, image.pixels);
  EXPECT_TRUE(png);
  return png.value_or("");
}

struct Rig {
  std::shared_ptr<FakeSystemState> state = std::make_shared<FakeSystemState>();
  std::shared_ptr<FakeWatchState> watch = std::make_shared<FakeWatchState>();
  Desktop desktop{std::make_unique<FakeSystemClipboard>(state),
                  clipboard::Watch(std::make_unique<FakeChangeWatch>(watch))};
};

std::string describe(const std::expected<std::optional<Content>, std::string>& read) {
  if (!read) return "error: " + read.error();
  if (!*read) return "unchanged";
  if ((*read)->kind == Content::Kind::Text) return "text: " + (*read)->bytes;
  return (*read)->describe();
}

}  // namespace

// What plain (every 500 ms) and rich reads make of each clipboard: a plain read gives
// text or an error, never empty content or an image.
TEST(ClipboardDesktop, ReadsByKindOfContent) {
  quorbel::testing::TempDir dir;
  const std::string png = png_of(picture(9));
  auto png_file = dir.path() / "picture.png";
  std::ofstream(png_file, std::ios::binary) << png;
  auto text_file = dir.path() / "notes.txt";
  std::ofstream(text_file) << "words";

  struct Case {
    const char* name;
    FakeSystemState offer;
    std::string plain, rich;
  };
  const Case cases[] = {
      {"empty clipboard", {}, "error: Not text; images are checked when control switches", "an empty clipboard"},
      {"empty text", {.text = ""}, "error: Not text; images are checked when control switches", "an empty clipboard"},
      {"text", {.text = "hello"}, "text: hello", "text: hello"},
      {"image", {.image = picture(9)}, "error: Not text; images are checked when control switches",
       Content::image(png).describe()},
      {"text read error", {.text_error = "the owner left"}, "error: the owner left", "error: the owner left"},
      {"image read error", {.image_error = "bad image"}, "error: Not text; images are checked when control switches",
       "error: bad image"},
      {"a copied PNG file", {.text = png_file.string(), .files = std::vector{png_file.string()}},
       "error: Copied files are checked when control switches", Content::image(png).describe()},
      {"a copied file with a trailing CR", {.files = std::vector{png_file.string() + "\r\r"}},
       "error: Copied files are checked when control switches", Content::image(png).describe()},
      {"a copied text file", {.files = std::vector{text_file.string()}},
       "error: Copied files are checked when control switches", "an empty clipboard"},
      {"two copied files", {.files = std::vector{png_file.string(), text_file.string()}},
       "error: Copied files are checked when control switches", "an empty clipboard"},
      {"an empty file list is no list", {.text = "t", .files = std::vector<std::string>{}}, "text: t", "text: t"},
      {"a failing file list is no list", {.text = "t", .files_error = "broken"}, "text: t", "text: t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    *rig.state = c.offer;
    EXPECT_EQ(describe(rig.desktop.read(false)), c.plain);
    EXPECT_EQ(describe(rig.desktop.read(true)), c.rich);
  }

  // The copied PNG file comes back byte for byte.
  Rig rig;
  rig.state->files = std::vector{png_file.string() + "\r"};
  auto read = rig.desktop.read(true);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->bytes, png);
}

TEST(ClipboardDesktop, RefusedCopiedFileIsLogged) {
  quorbel::testing::TempDir dir;
  Rig rig;
  rig.state->files = std::vector{(dir.path() / "gone.png").string()};
  CapturedLog log("debug");
  EXPECT_EQ(describe(rig.desktop.read(true)), "an empty clipboard");
  EXPECT_EQ(log.count("[CLIPBOARD] Not sharing a copied file: "), 1u);
}

// An image received from a peer and written here reads back as unchanged (no new
// encoding with other bytes), until anything else is written.
TEST(ClipboardDesktop, WrittenImageReadsBackUnchangedUntilAnotherWrite) {
  Rig rig;
  const RgbaImage image = picture(50);
  ASSERT_TRUE(rig.desktop.write(Content::image(png_of(image))));
  ASSERT_TRUE(rig.desktop.written_image());
  EXPECT_EQ(*rig.desktop.written_image(), clipboard::pixel_hash(image.width, image.height, image.pixels));
  EXPECT_EQ(rig.state->writes, (std::vector<std::string>{"image:3x2"}));
  EXPECT_EQ(describe(rig.desktop.read(true)), "unchanged");
  EXPECT_EQ(describe(rig.desktop.read(true)), "unchanged");

  // Another program copies another image: it is new content.
  rig.state->image = picture(51);
  EXPECT_EQ(describe(rig.desktop.read(true)), Content::image(png_of(picture(51))).describe());

  ASSERT_TRUE(rig.desktop.write(Content::text("words")));
  EXPECT_FALSE(rig.desktop.written_image());
  rig.state->image = image;
  rig.state->text.reset();
  auto read = rig.desktop.read(true);
  ASSERT_TRUE(read && *read) << "after another write the same pixels are new again";
  EXPECT_EQ((*read)->kind, Content::Kind::Image);

  ASSERT_TRUE(rig.desktop.write(Content::image(png_of(image))));
  ASSERT_TRUE(rig.desktop.write(Content::empty()));
  EXPECT_FALSE(rig.desktop.written_image()) << "writing empty content leaves no written image";
  EXPECT_EQ(rig.state->writes.back(), "clear");
  EXPECT_EQ(describe(rig.desktop.read(true)), "an empty clipboard");

  // A write that fails, or bytes that are no PNG, leave no written image either.
  auto broken = rig.desktop.write(Content::image("not a png"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Can't decode the image: ")) << broken.error();
  rig.state->write_error = "no owner";
  EXPECT_EQ(rig.desktop.write(Content::image(png_of(image))).error(), "no owner");
  EXPECT_FALSE(rig.desktop.written_image());
  EXPECT_FALSE(rig.desktop.copied_at());
}

TEST(ClipboardDesktop, BrokenWatchIsDroppedWithOneLine) {
  Rig rig;
  CapturedLog log;
  EXPECT_EQ(rig.desktop.change_token(), 0u);
  rig.watch->changes = 3;
  EXPECT_EQ(rig.desktop.change_token(), 3u);
  rig.watch->broken = true;
  EXPECT_FALSE(rig.desktop.change_token());
  rig.watch->broken = false;
  EXPECT_FALSE(rig.desktop.change_token()) << "a broken watch is never set up again";
  EXPECT_FALSE(rig.desktop.has_watch());
  EXPECT_EQ(log.count("[CLIPBOARD] Lost the clipboard change events; checking by reading"), 1u);

  Desktop without(std::make_unique<FakeSystemClipboard>(rig.state), std::nullopt);
  EXPECT_FALSE(without.change_token());
}

TEST(ClipboardDesktop, OpenErrorInTheUsersLanguage) {
  quorbel::input::EnvLookup nothing = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto english = Desktop::create(nothing);
  ASSERT_FALSE(english);
  EXPECT_TRUE(english.error().starts_with("Can't open the clipboard: ")) << english.error();
  quorbel::i18n::set_language("pt-BR");
  auto portuguese = clipboard::platform_backend(nothing);
  quorbel::i18n::set_language("en");
  ASSERT_FALSE(portuguese);
  EXPECT_TRUE(portuguese.error().starts_with("Não foi possível abrir a área de transferência: ")) << portuguese.error();
  // The callable converts to the factory type the input service takes.
  clipboard::ClipboardBackendFactory factory = clipboard::platform_backend;
  EXPECT_TRUE(factory);
}
