#pragma once
// What clipboard sharing moves and through what: one clipboard content with its digest
// and description, the chunk messages of one transfer, a peer's send function, and the
// interface of the system clipboard access that the worker alone uses.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "input/link/protocol.hpp"

namespace quorbel::input::clipboard {

inline constexpr std::uint8_t KIND_TEXT = 0;
inline constexpr std::uint8_t KIND_IMAGE = 1;
// Largest total of a transfer, by kind; a total equal to the limit is allowed.
inline constexpr std::uint32_t TEXT_LIMIT = 1048576;
inline constexpr std::uint32_t IMAGE_LIMIT = 16777216;
// Most data bytes in one chunk.
inline constexpr std::size_t CHUNK_DATA = 32768;
// Most incomplete incoming transfers kept per peer (a peer that starts more loses its
// own older ones, never another peer's).
inline constexpr std::size_t MAX_PENDING = 4;
// Longest wait of the worker between looks at the clipboard while peers are linked.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{500};

// One clipboard content.
struct Content {
  enum class Kind { Empty, Text, Image };
  Kind kind = Kind::Empty;
  // UTF-8 text, or the bytes of one PNG file; empty for Kind::Empty.
  std::string bytes;

  static Content empty() { return {}; }
  static Content text(std::string utf8) { return {Kind::Text, std::move(utf8)}; }
  static Content image(std::string png) { return {Kind::Image, std::move(png)}; }

  std::size_t size() const { return bytes.size(); }
  bool is_empty() const { return kind == Kind::Empty; }
  // The kind byte on the wire: 1 for an image, else 0.
  std::uint8_t wire_kind() const { return kind == Kind::Image ? KIND_IMAGE : KIND_TEXT; }
  // The transfer limit of this kind.
  std::uint32_t limit() const { return kind == Kind::Image ? IMAGE_LIMIT : TEXT_LIMIT; }
  // A 64-bit digest of kind, length and bytes, compared only within this process; none
  // for empty content and for a payload of length 0.
  std::optional<std::uint64_t> hash() const;
  // For logs: "12 bytes of text", "a 40 KiB image", "an empty clipboard".
  std::string describe() const;

  bool operator==(const Content&) const = default;
};

// One piece of a transfer: the link's own clipboard-chunk message, so a peer's send
// function hands it to its link unchanged (InputMsg converts from it).
using ClipboardChunk = msg::ClipboardChunk;

// The chunk messages of one transfer: pieces of CHUNK_DATA bytes in order (the last
// holds the rest); empty content, or a payload of length 0, is one chunk with total 0.
std::vector<ClipboardChunk> chunks(const Content& content, std::uint32_t transfer_id);

// Sends one chunk on one peer's link; true when it was handed to the link, false when
// the link is gone. Called from the worker thread with no lock of the service held.
using PeerSendCallback = std::function<bool(const ClipboardChunk&)>;

// Access to the system clipboard. Made, used and released on the worker thread only.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // Equal tokens mean no change was seen in between; none means there is no change
  // watch. Cheap: reads nothing from the clipboard.
  virtual std::optional<std::uint64_t> change_token() = 0;
  // The current content; nullopt when the clipboard holds exactly the image this backend
  // wrote last (nothing new); or an error text. A plain read (rich false) gives text
  // only, and an error for anything else.
  virtual std::expected<std::optional<Content>, std::string> read(bool rich) = 0;
  // Puts content on the clipboard (empty content clears it).
  virtual std::expected<void, std::string> write(const Content& content) = 0;
  // When the current content was copied, when the backend can tell.
  virtual std::optional<std::chrono::system_clock::time_point> copied_at() = 0;
  // A read looks at stop in its waits and fails at once when it returns true, so
  // switching sharing off never waits for a slow program holding the clipboard.
  virtual void set_stop_check(std::function<bool()> stop) { (void)stop; }
};

// Opens the system clipboard, or gives the text for the user why sharing is unavailable.
// Called on the worker thread at every start of the worker.
using ClipboardBackendFactory = std::function<std::expected<std::unique_ptr<ClipboardBackend>, std::string>()>;

}  // namespace quorbel::input::clipboard
