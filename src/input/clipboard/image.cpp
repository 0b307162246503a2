#include "input/clipboard/image.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace quorbel::input::clipboard {
namespace {

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t le16(const std::uint8_t* p) { return (std::uint32_t{p[1]} << 8) | p[0]; }
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le32(const std::uint8_t* p) { return (le16(p + 2) << 16) | le16(p); }
std::uint32_t le24(const std::uint8_t* p) { return (std::uint32_t{p[2]} << 16) | le16(p); }

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
  return bytes.size() >= at + prefix.size() && std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

using Size = std::pair<std::uint32_t, std::uint32_t>;

std::optional<Size> jpeg_size(std::span<const std::uint8_t> b) {
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return std::nullopt;
    std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length field
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // image data before any frame header
    std::uint32_t length = be16(&b[at + 2]);
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 7 || at + 9 > b.size()) return std::nullopt;
      return Size{be16(&b[at + 7]), be16(&b[at + 5])};
    }
    if (length < 2) return std::nullopt;
    at += 2 + length;
  }
  return std::nullopt;
}

std::optional<Size> webp_size(std::span<const std::uint8_t> b) {
  if (b.size() < 30) return std::nullopt;
  const std::uint8_t* c = b.data() + 12;
  if (starts_with(b, "VP8 ", 12)) {
    if (c[11] != 0x9d || c[12] != 0x01 || c[13] != 0x2a) return std::nullopt;
    return Size{le16(c + 14) & 0x3fff, le16(c + 16) & 0x3fff};
  }
  if (starts_with(b, "VP8L", 12)) {
    if (c[8] != 0x2f) return std::nullopt;
    std::uint32_t bits = le32(c + 9);
    return Size{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  if (starts_with(b, "VP8X", 12)) return Size{le24(c + 12) + 1, le24(c + 15) + 1};
  return std::nullopt;
}

const char* loader_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "png";
    case ImageFormat::Jpeg: return "jpeg";
    case ImageFormat::Gif: return "gif";
    case ImageFormat::Bmp: return "bmp";
    case ImageFormat::WebP: return "webp";
    case ImageFormat::Tiff:
    case ImageFormat::Ico: break;
  }
  return nullptr;
}

const char* format_text(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::Bmp: return "BMP";
    case ImageFormat::WebP: return "WebP";
    case ImageFormat::Tiff: return "TIFF";
    case ImageFormat::Ico: return "ICO";
  }
  return "this";
}

std::optional<std::string> limit_error(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return fmt::format("the image is {} x {} pixels", width, height);
  if (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE) {
    return fmt::format("{} x {} is larger than {} x {}", width, height, MAX_IMAGE_SIDE, MAX_IMAGE_SIDE);
  }
  if (width * height * 4 > MAX_IMAGE_BYTES) {
    return fmt::format("{} x {} needs more than {} MiB", width, height, MAX_IMAGE_BYTES >> 20);
  }
  return std::nullopt;
}

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

std::string take_message(GError* error, const char* fallback) {
  std::unique_ptr<GError, GErrorFree> owned(error);
  return owned ? std::string(owned->message) : std::string(fallback);
}

// What the loader announces before it allocates the pixels: held to the same limits, in
// case a format's header says one size and its frames another.
struct SizeCheck {
  std::optional<std::string> refused;
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  if (auto refused = limit_error(static_cast<std::uint64_t>(std::max(width, 0)),
                                 static_cast<std::uint64_t>(std::max(height, 0)))) {
    check->refused = std::move(refused);
    // Loaders that can decode scaled down then allocate almost nothing.
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

std::expected<std::string, std::string> read_error(const std::filesystem::path& path, int error) {
  return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(error)));
}

}  // namespace

std::optional<ImageFormat> sniff_image(std::span<const std::uint8_t> b) {
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::Jpeg;
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return ImageFormat::Gif;
  if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8)) return ImageFormat::WebP;
  if (starts_with(b, "BM")) return ImageFormat::Bmp;
  if (starts_with(b, std::string_view("II*\0", 4)) || starts_with(b, std::string_view("MM\0*", 4))) {
    return ImageFormat::Tiff;
  }
  if (starts_with(b, std::string_view("\0\0\1\0", 4))) return ImageFormat::Ico;
  return std::nullopt;
}

std::optional<Size> image_header_size(std::span<const std::uint8_t> b, ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      if (b.size() < 24 || !starts_with(b, "IHDR", 12)) return std::nullopt;
      return Size{be32(&b[16]), be32(&b[20])};
    case ImageFormat::Gif:
      if (b.size() < 10) return std::nullopt;
      return Size{le16(&b[6]), le16(&b[8])};
    case ImageFormat::Bmp: {
      if (b.size() < 26) return std::nullopt;
      std::uint32_t header = le32(&b[14]);
      // The loader sizes a buffer by where the pixels start: an offset inside the headers
      // or past the end of the data is a broken or hostile file (it asked for 4 GiB).
      const std::uint64_t pixels_at = le32(&b[10]);
      if (pixels_at < 14 + static_cast<std::uint64_t>(header) || pixels_at > b.size()) return std::nullopt;
      // Likewise a palette of more colours than any BMP depth has.
      if (header >= 40 && b.size() >= 50 && le32(&b[46]) > 256) return std::nullopt;
      if (header == 12) return Size{le16(&b[18]), le16(&b[20])};
      auto width = static_cast<std::int32_t>(le32(&b[18]));
      auto height = static_cast<std::int32_t>(le32(&b[22]));
      if (width <= 0 || height == 0 || height == INT32_MIN) return std::nullopt;
      return Size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height < 0 ? -height : height)};
    }
    case ImageFormat::Jpeg: return jpeg_size(b);
    case ImageFormat::WebP: return webp_size(b);
    case ImageFormat::Tiff:
    case ImageFormat::Ico: break;
  }
  return std::nullopt;
}

std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes, ImageFormat format) {
  auto fail = [](const std::string& why) {
    return std::unexpected(fmt::format("Can't decode the image: {}", why));
  };
  const char* name = loader_name(format);
  if (!name) return fail(fmt::format("{} images are not supported", format_text(format)));
  auto size = image_header_size(bytes, format);
  if (!size) return fail(fmt::format("the {} header is malformed", format_text(format)));
  if (auto refused = limit_error(size->first, size->second)) return fail(*refused);

  GError* error = nullptr;
  std::unique_ptr<GdkPixbufLoader, GObjectUnref> loader(gdk_pixbuf_loader_new_with_type(name, &error));
  if (!loader) return fail(take_message(error, "no loader for this format"));
  SizeCheck check;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);
  bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error);
  // Close in every case: an unclosed loader warns when it is released.
  GError* close_error = nullptr;
  bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &close_error : nullptr);
  if (check.refused) {
    if (error) g_error_free(error);
    if (close_error) g_error_free(close_error);
    return fail(*check.refused);
  }
  if (!written) return fail(take_message(error, "unreadable data"));
  if (!closed) return fail(take_message(close_error, "incomplete data"));

  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!pixbuf) return fail("no image in the data");
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return fail("unexpected pixel layout");
  }
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  if (width <= 0 || height <= 0 || (channels != 3 && channels != 4)) return fail("unexpected pixel layout");
  if (auto refused = limit_error(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height))) {
    return fail(*refused);
  }
  const guint8* src = gdk_pixbuf_read_pixels(pixbuf);
  RgbaImage out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  std::uint8_t* dst = out.pixels.data();
  for (int y = 0; y < height; ++y) {
    const guint8* row = src + static_cast<std::ptrdiff_t>(y) * stride;
    if (channels == 4) {
      std::memcpy(dst, row, static_cast<std::size_t>(width) * 4);
      dst += static_cast<std::ptrdiff_t>(width) * 4;
    } else {
      for (int x = 0; x < width; ++x, dst += 4) {
        dst[0] = row[x * 3];
        dst[1] = row[x * 3 + 1];
        dst[2] = row[x * 3 + 2];
        dst[3] = 0xFF;
      }
    }
  }
  return out;
}

std::expected<std::string, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> pixels) {
  auto fail = [](const std::string& why) { return std::unexpected(fmt::format("Can't encode the image: {}", why)); };
  if (auto refused = limit_error(width, height)) return fail(*refused);
  if (pixels.size() != std::size_t{width} * height * 4) {
    return fail(fmt::format("{} bytes of pixels for {} x {}", pixels.size(), width, height));
  }
  // The encoder only reads the pixels; the library's type asks for a writable pointer.
  std::unique_ptr<GdkPixbuf, GObjectUnref> pixbuf(gdk_pixbuf_new_from_data(
      const_cast<guint8*>(pixels.data()), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
      static_cast<int>(height), static_cast<int>(width * 4), nullptr, nullptr));
  if (!pixbuf) return fail("no memory for the image");
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // Level 1 is fast; the encoder then picks a row filter for every row itself.
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", &error, "compression", "1", nullptr)) {
    return fail(take_message(error, "the encoder failed"));
  }
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

std::expected<std::string, std::string> image_file_as_png(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return read_error(path, errno);
  // A FIFO or a device reports size 0 and then blocks or never ends: only regular files
  // are read, checked again on the opened descriptor in case the path changed between.
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("Not a regular file"));
  auto too_large = [](std::uint64_t size) { return std::unexpected(fmt::format("{} MiB is too large", size >> 20)); };
  if (static_cast<std::uint64_t>(info.st_size) > MAX_FILE_BYTES) return too_large(info.st_size);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return read_error(path, errno);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  if (::fstat(fd, &info) != 0) return read_error(path, errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("Not a regular file"));
  if (static_cast<std::uint64_t>(info.st_size) > MAX_FILE_BYTES) return too_large(info.st_size);

  // Stop one byte past the limit whatever the size said: the file may grow meanwhile.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (bytes.size() > MAX_FILE_BYTES) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2 + 4096, MAX_FILE_BYTES + 1));
    }
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(path, errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > MAX_FILE_BYTES) return too_large(have);
  bytes.resize(have);

  auto format = sniff_image(bytes);
  if (!format) return std::unexpected(std::string("Not an image"));
  if (*format == ImageFormat::Png) return std::string(bytes.begin(), bytes.end());
  auto image = decode_image(bytes, *format);
  if (!image) return std::unexpected(image.error());
  return encode_png(image->width, image->height, image->pixels);
}

std::uint64_t pixel_hash(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels) {
  // Any 64-bit digest of these inputs serves: it never leaves the process.
  if (sodium_init() < 0) return 0;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof(std::uint64_t));
  unsigned char prefix[24];
  const std::uint64_t fields[3] = {width, height, pixels.size()};
  for (int f = 0; f < 3; ++f) {
    for (int i = 0; i < 8; ++i) prefix[f * 8 + i] = static_cast<unsigned char>(fields[f] >> (8 * i));
  }
  crypto_generichash_update(&state, prefix, sizeof prefix);
  crypto_generichash_update(&state, pixels.data(), pixels.size());
  unsigned char out[sizeof(std::uint64_t)];
  crypto_generichash_final(&state, out, sizeof out);
  std::uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h |= static_cast<std::uint64_t>(out[i]) << (8 * i);
  return h;
}

}  // namespace quorbel::input::clipboard
