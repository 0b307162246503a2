#pragma once
// Image routines of clipboard sharing: recognising an image from its leading bytes,
// decoding it to 8-bit RGBA, encoding RGBA as PNG, turning a copied file into PNG bytes,
// and the pixel digest that recognises an image written here earlier.
//
// Peer and file data reach only the loader of the format the leading bytes name (never
// a loader chosen by guessing), and the pixel size is checked from the header before any
// pixel buffer exists.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorbel::input::clipboard {

// Decoding limits: width, height, and the memory of the decoded RGBA pixels.
inline constexpr std::uint32_t MAX_IMAGE_SIDE = 16384;
inline constexpr std::uint64_t MAX_IMAGE_BYTES = 268435456;  // 256 MiB
// Largest copied file that is read.
inline constexpr std::uint64_t MAX_FILE_BYTES = 67108864;  // 64 MiB

// Formats recognised from the leading bytes. The first five decode; the others are
// recognised only so that their refusal says why.
enum class ImageFormat { Png, Jpeg, Gif, Bmp, WebP, Tiff, Ico };

// 8-bit RGBA pixels, rows top to bottom with no padding (width * 4 bytes a row).
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  bool operator==(const RgbaImage&) const = default;
};

// The format the leading bytes announce, or none.
std::optional<ImageFormat> sniff_image(std::span<const std::uint8_t> bytes);

// Width and height from the header of a decodable format, without decoding; none when
// the header is cut short or malformed.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_header_size(std::span<const std::uint8_t> bytes,
                                                                         ImageFormat format);

// Decodes bytes of the given format to RGBA under the limits above, or "Can't decode the
// image: {}" with the reason.
std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes, ImageFormat format);

// An 8-bit RGBA PNG (fast compression, adaptive row filters), or "Can't encode the
// image: {}". pixels holds width * height * 4 bytes.
std::expected<std::string, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> pixels);

// A copied file as PNG bytes: a PNG file byte for byte, another image format decoded and
// encoded again. Reads regular files only and never more than MAX_FILE_BYTES + 1 bytes,
// so a FIFO or a device node can neither block nor stream without end.
std::expected<std::string, std::string> image_file_as_png(const std::filesystem::path& path);

// A 64-bit digest of width, height, pixel length and pixels, compared only within this
// process.
std::uint64_t pixel_hash(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels);

}  // namespace quorbel::input::clipboard
