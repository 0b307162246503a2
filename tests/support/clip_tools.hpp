#pragma once
// Running the desktop's own clipboard programs (xclip, wl-copy, wl-paste) as the user
// would: copy feeds bytes on standard input and waits for the program to hand the
// clipboard over to its background owner; paste collects what the program prints.
// Everything waits with a bound.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/clipboard/clipboard.hpp"
#include "input/clipboard/image.hpp"
#include "input/clipboard/system.hpp"

namespace quorbel::testing {

// Whether a program is on PATH.
bool have_program(const std::string& name);

// Runs argv with input on standard input and output discarded; waits for it to exit
// (a copying program forks its owner and exits). Fails with a text saying why.
std::expected<void, std::string> copy_with(const std::vector<std::string>& argv, const std::string& input,
                                           const std::vector<std::string>& env = {},
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs argv and returns its standard output once it exits with status 0.
std::expected<std::string, std::string> paste_with(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& env = {},
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Starts argv with its standard output on a pipe; the caller reads it (read_fd) and ends
// it. For a paste that is killed half-way.
struct Started {
  pid_t pid = -1;
  int read_fd = -1;
};
std::expected<Started, std::string> start_reading(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env = {});

// Starts a paste and kills it once its first bytes have arrived, as a program that dies
// half-way through a large transfer would; fails when nothing came.
std::expected<void, std::string> paste_cut_short(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env = {});

// An opaque image of random colours (it compresses badly, like a photo), the same for
// the same seed.
input::clipboard::RgbaImage noise_image(std::uint32_t width, std::uint32_t height, unsigned seed);
// PNG bytes as pasted, decoded; nothing when they are not a whole PNG.
std::optional<input::clipboard::RgbaImage> decode_png(const std::string& png);

// A text read of cb that a stop request ends after stop_after: the read's result and how
// long it took.
struct TimedRead {
  input::clipboard::ClipboardRead<std::string> text;
  std::chrono::steady_clock::duration took{};
};
TimedRead read_stopped_after(input::clipboard::SystemClipboard& cb, std::chrono::milliseconds stop_after);

// A sharing service on factory's clipboard with one peer, switched on while the clipboard
// is empty; then copy() puts a slow owner on it, and once reading() tells that the worker
// is inside its read, the service is switched off. How long that took, whether a worker
// still runs and how many chunks the peer got; or why it never got that far.
struct SwitchedOff {
  std::chrono::steady_clock::duration took{};
  bool running = false;
  int chunks = 0;
};
std::expected<SwitchedOff, std::string> switch_off_during_read(input::clipboard::ClipboardBackendFactory factory,
                                                               const std::function<void()>& copy,
                                                               const std::function<bool()>& reading);

// Polls until check() is true, at most timeout.
template <typename F>
bool eventually(F check, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quorbel::testing
