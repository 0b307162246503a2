// Image bytes from peers and copied files: recognising the format, reading the header
// size and decoding under the limits never misbehaves, and a decoded image always
// matches its own size.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "input/clipboard/image.hpp"

namespace clipboard = quorbel::input::clipboard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto format = clipboard::sniff_image(bytes);
  if (!format) return 0;
  (void)clipboard::image_header_size(bytes, *format);
  auto image = clipboard::decode_image(bytes, *format);
  if (image) {
    if (image->width == 0 || image->height == 0 || image->width > clipboard::MAX_IMAGE_SIDE ||
        image->height > clipboard::MAX_IMAGE_SIDE ||
        image->pixels.size() != std::size_t{image->width} * image->height * 4) {
      std::abort();
    }
  }
  return 0;
}
