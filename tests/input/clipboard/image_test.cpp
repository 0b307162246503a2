#include "input/clipboard/image.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "fixtures/common/temp_dir.hpp"

namespace clipboard = quorbel::input::clipboard;
using clipboard::ImageFormat;
using clipboard::RgbaImage;

namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A small opaque test picture with distinct colours per pixel (so rows, channels and
// orientation all show), 6 x 4.
RgbaImage sample(bool alpha) {
  RgbaImage image{6, 4, {}};
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(40 * x), static_cast<std::uint8_t>(60 * y),
                                               static_cast<std::uint8_t>(200 - 20 * x),
                                               static_cast<std::uint8_t>(alpha ? 100 + 30 * y : 255)});
    }
  }
  return image;
}

// The picture saved by gdk-pixbuf in a format it can write ("png", "jpeg", "bmp", ...).
std::string saved_as(const RgbaImage& image, const char* type, bool alpha) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, static_cast<int>(image.width),
                                     static_cast<int>(image.height));
  guint8* dst = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  int channels = alpha ? 4 : 3;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      for (int c = 0; c < channels; ++c) dst[y * stride + x * channels + c] = image.pixels[(y * image.width + x) * 4 + c];
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  gboolean ok = type == std::string("jpeg")
                    ? gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &error, "quality", "100", nullptr)
                    : gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    ADD_FAILURE() << "saving " << type << ": " << (error ? error->message : "?");
    if (error) g_error_free(error);
    return {};
  }
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

// A 2 x 1 GIF: palette red and blue, one frame, LZW minimum code size 2.
const char TINY_GIF_BYTES[] =
    "GIF89a\x02\x00\x01\x00\x80\x00\x00"  // screen 2x1, global table of 2 colours
    "\xff\x00\x00\x00\x00\xff"            // red, blue
    "\x2c\x00\x00\x00\x00\x02\x00\x01\x00\x00"  // image descriptor 2x1
    "\x02\x02\x44\x0a\x00"                 // LZW: clear, 0, 1, end
    "\x3b";
const std::string TINY_GIF(TINY_GIF_BYTES, sizeof TINY_GIF_BYTES - 1);

bool near(const RgbaImage& a, const RgbaImage& b, int tolerance) {
  if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) return false;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    if (std::abs(int(a.pixels[i]) - int(b.pixels[i])) > tolerance) return false;
  }
  return true;
}

// A PNG signature and header declaring the size, with nothing after it.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
  }
  s += std::string("\x08\x06\0\0\0", 5);
  s += std::string(4, '\0');  // CRC (the size check comes first)
  return s;
}

}  // namespace

TEST(ClipboardImage, DecodesEveryFormatToTheExpectedPixels) {
  struct Case {
    const char* name;
    std::string bytes;
    ImageFormat format;
    RgbaImage expected;
    int tolerance;
  };
  const RgbaImage opaque = sample(false), translucent = sample(true);
  Case cases[] = {
      {"png with alpha", saved_as(translucent, "png", true), ImageFormat::Png, translucent, 0},
      {"png without alpha", saved_as(opaque, "png", false), ImageFormat::Png, opaque, 0},
      {"jpeg", saved_as(opaque, "jpeg", false), ImageFormat::Jpeg, opaque, 40},
      {"bmp", saved_as(opaque, "bmp", false), ImageFormat::Bmp, opaque, 0},
      {"gif", TINY_GIF, ImageFormat::Gif, RgbaImage{2, 1, {255, 0, 0, 255, 0, 0, 255, 255}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    EXPECT_EQ(clipboard::sniff_image(as_bytes(c.bytes)), c.format);
    auto decoded = clipboard::decode_image(as_bytes(c.bytes), c.format);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(near(*decoded, c.expected, c.tolerance));
  }
}

TEST(ClipboardImage, DecodesWebP) {
  // gdk-pixbuf's WebP loader can also write: make the file with it.
  GdkPixbufFormat* webp = nullptr;
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* f = formats; f; f = f->next) {
    auto* format = static_cast<GdkPixbufFormat*>(f->data);
    gchar* name = gdk_pixbuf_format_get_name(format);
    if (std::string(name) == "webp") webp = format;
    g_free(name);
  }
  g_slist_free(formats);
  ASSERT_NE(webp, nullptr) << "the WebP loader (webp-pixbuf-loader) is not installed";
  const RgbaImage opaque = sample(false);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(opaque.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, 6, 4, 24, nullptr,
                                               nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "webp", nullptr, "quality", "100", nullptr));
  g_object_unref(pixbuf);
  std::string bytes(buffer, size);
  g_free(buffer);
  EXPECT_EQ(clipboard::sniff_image(as_bytes(bytes)), ImageFormat::WebP);
  auto size_from_header = clipboard::image_header_size(as_bytes(bytes), ImageFormat::WebP);
  ASSERT_TRUE(size_from_header);
  EXPECT_EQ(*size_from_header, (std::pair<std::uint32_t, std::uint32_t>{6, 4}));
  auto decoded = clipboard::decode_image(as_bytes(bytes), ImageFormat::WebP);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(near(*decoded, opaque, 40)) << "lossy, like JPEG";
}

TEST(ClipboardImage, RefusalsSayWhy) {
  const std::string tiff = saved_as(sample(false), "tiff", false);
  EXPECT_EQ(clipboard::sniff_image(as_bytes(tiff)), ImageFormat::Tiff);
  auto refused = clipboard::decode_image(as_bytes(tiff), ImageFormat::Tiff);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Can't decode the image: ")) << refused.error();
  const std::string ico("\0\0\1\0\1\0", 6);
  EXPECT_EQ(clipboard::sniff_image(as_bytes(ico)), ImageFormat::Ico);
  EXPECT_FALSE(clipboard::sniff_image(as_bytes(std::string("hello, not an image"))));

  auto truncated = saved_as(sample(true), "png", true);
  truncated.resize(truncated.size() / 2);
  auto broken = clipboard::decode_image(as_bytes(truncated), ImageFormat::Png);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Can't decode the image: ")) << broken.error();
  // The declared format decides the loader: JPEG bytes are no PNG.
  auto jpeg = saved_as(sample(false), "jpeg", false);
  EXPECT_FALSE(clipboard::decode_image(as_bytes(jpeg), ImageFormat::Png));
}

// A header that declares a huge picture is refused before any pixel buffer exists: in a
// child whose address space could not hold the pixels, the refusal still comes back.
TEST(ClipboardImage, HugeDeclaredSizesAreRefusedBeforeDecoding) {
  struct Case {
    std::uint32_t side;
    const char* why;
  } cases[] = {{20000, "20000 x 20000 is larger than 16384 x 16384"}, {9000, "9000 x 9000 needs more than 256 MiB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    const std::string header = png_header(c.side, c.side);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fds[0]);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      // Far less than the 1.2 GiB (or 309 MiB) the pixels would take.
      rlimit limit{};
      getrlimit(RLIMIT_AS, &limit);
      std::ifstream status("/proc/self/statm");
      std::size_t pages = 0;
      status >> pages;
      limit.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (96u << 20);
      setrlimit(RLIMIT_AS, &limit);
#endif
      auto result = clipboard::decode_image(as_bytes(header), ImageFormat::Png);
      std::string text = result ? std::string("decoded") : result.error();
      (void)!write(pipe_fds[1], text.data(), text.size());
      _exit(0);
    }
    close(pipe_fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child died";
    EXPECT_EQ(text, std::string("Can't decode the image: ") + c.why);
  }
}

TEST(ClipboardImage, EncodeThenDecodeKeepsThePixels) {
  const RgbaImage image = sample(true);
  auto png = clipboard::encode_png(image.width, image.height, image.pixels);
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(clipboard::sniff_image(as_bytes(*png)), ImageFormat::Png);
  auto back = clipboard::decode_image(as_bytes(*png), ImageFormat::Png);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, image);
  EXPECT_EQ(clipboard::pixel_hash(back->width, back->height, back->pixels),
            clipboard::pixel_hash(image.width, image.height, image.pixels));
  // The digest sees size and every pixel.
  auto changed = image.pixels;
  changed.back() ^= 1;
  EXPECT_NE(clipboard::pixel_hash(6, 4, changed), clipboard::pixel_hash(6, 4, image.pixels));
  EXPECT_NE(clipboard::pixel_hash(4, 6, image.pixels), clipboard::pixel_hash(6, 4, image.pixels));

  auto wrong = clipboard::encode_png(7, 4, image.pixels);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("Can't encode the image: ")) << wrong.error();
}

TEST(ClipboardImageFile, FilesBecomePngOrSayWhyNot) {
  quorbel::testing::TempDir dir;
  auto write_file = [&](const std::string& name, const std::string& bytes) {
    auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  const RgbaImage opaque = sample(false);
  const std::string png = saved_as(sample(true), "png", true);
  auto same = clipboard::image_file_as_png(write_file("a.png", png));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, png) << "a PNG file goes byte for byte";

  auto converted = clipboard::image_file_as_png(write_file("a.jpg", saved_as(opaque, "jpeg", false)));
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(clipboard::sniff_image(as_bytes(*converted)), ImageFormat::Png);
  auto pixels = clipboard::decode_image(as_bytes(*converted), ImageFormat::Png);
  ASSERT_TRUE(pixels);
  EXPECT_TRUE(near(*pixels, opaque, 40));

  EXPECT_EQ(clipboard::image_file_as_png(write_file("notes.txt", "just words")).error(), "Not an image");
  EXPECT_FALSE(clipboard::image_file_as_png(dir.path() / "missing.png"));
  EXPECT_EQ(clipboard::image_file_as_png(dir.path()).error(), "Not a regular file");

  // A sparse file of 100 MiB: refused by its size, not read.
  auto big = dir.path() / "big.png";
  {
    int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 100 << 20), 0);
    close(fd);
  }
  EXPECT_EQ(clipboard::image_file_as_png(big).error(), "100 MiB is too large");
}

// A copied FIFO reports size 0; reading it would wait for a writer forever.
TEST(ClipboardImageFile, FifoAndDeviceFailAtOnce) {
  quorbel::testing::TempDir dir;
  auto fifo = dir.path() / "pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/zero")}) {
    SCOPED_TRACE(path.string());
    auto result = std::async(std::launch::async, [path] { return clipboard::image_file_as_png(path); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the read blocked";
    auto refused = result.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Not a regular file");
  }
}
