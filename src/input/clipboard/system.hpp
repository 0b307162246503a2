#pragma once
// Access to the desktop's clipboard (the standard CLIPBOARD selection): what the desktop
// backend reads and writes, one implementation per display protocol (x11, wayland).
// Reads tell "no such content" apart from real errors; an implementation is made, used
// and released on one thread (the clipboard worker), and serves what it owns from a
// thread of its own, so other programs can paste while the worker sleeps.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "input/clipboard/image.hpp"

namespace quorbel::input::clipboard {

// Why a read gave nothing: the clipboard holds no content of the kind asked for
// (unavailable), or the read failed (message says how).
struct ReadError {
  bool unavailable = false;
  std::string message;

  static ReadError none_available() { return {true, "The clipboard holds no such content"}; }
  static ReadError failed(std::string message) { return {false, std::move(message)}; }
};

template <typename T>
using ClipboardRead = std::expected<T, ReadError>;

class SystemClipboard {
 public:
  virtual ~SystemClipboard() = default;
  // The clipboard's text (UTF-8), or unavailable when it offers none.
  virtual ClipboardRead<std::string> text() = 0;
  // The clipboard's image decoded to RGBA, or unavailable when it offers none.
  virtual ClipboardRead<RgbaImage> image() = 0;
  // The copied files' paths (text/uri-list: file URIs percent-decoded, other schemes and
  // comments skipped), or unavailable when no file list is offered.
  virtual ClipboardRead<std::vector<std::string>> file_paths() = 0;
  // Takes the clipboard with text or an image; never waits for another program.
  virtual std::expected<void, std::string> set_text(const std::string& text) = 0;
  virtual std::expected<void, std::string> set_image(const RgbaImage& image) = 0;
  // Empties the clipboard.
  virtual std::expected<void, std::string> clear() = 0;
  // A read in progress looks at stop in each of its waits and gives up (a failed read)
  // once it returns true. Called on the worker thread before the first read.
  virtual void set_stop_check(std::function<bool()> stop) { (void)stop; }
};

// What a read that gave up because the worker is stopping says.
inline constexpr const char* READ_STOPPED = "the read was given up: clipboard sharing is stopping";
// Longest wait inside a read between two looks at the stop check.
inline constexpr int STOP_CHECK_MS = 50;

// The paths of the file URIs in a text/uri-list, in order: "#" lines and URIs of other
// schemes skipped, "file://host/path" and "file:/path" percent-decoded (bytes, which need
// not be UTF-8); a line's trailing CR is part of the line ending.
std::vector<std::string> parse_uri_list(std::string_view list);

// Blocks SIGPIPE for the calling thread and the threads it starts: a program that stops
// reading a pipe or socket in the middle of a transfer makes the write fail with EPIPE
// instead of ending this process. Writers call consume_sigpipe after an EPIPE.
void ignore_sigpipe_in_this_thread();
void consume_sigpipe();

}  // namespace quorbel::input::clipboard
