#pragma once
// A fake system clipboard for ClipboardSync and the layers above it. The test holds a
// shared FakeClipboard (the "desktop"), copies content onto it as a user would, and
// hands fake_clipboard_factory(state) to ClipboardSync; each worker start makes a
// FakeClipboardBackend on the same desktop. Thread-safe; everything waits boundedly.
//
// It behaves like the real backend where the worker depends on it: a plain read gives
// text only (other content is an error text), a rich read of the image this backend
// wrote last is "unchanged", and the change token moves on every change when a watch
// is on (set_watch(true)); without a watch change_token() is none.
//
//   auto desktop = std::make_shared<FakeClipboard>();
//   auto sync = std::make_shared<ClipboardSync>(fake_clipboard_factory(desktop));
//   desktop->copy(Content::text("hello"));
//   EXPECT_TRUE(desktop->wait_writes(1));

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "input/clipboard/clipboard.hpp"

namespace quorbel::testing {

namespace clipboard = input::clipboard;

class FakeClipboard {
 public:
  // The local user copies content (or clears the clipboard with Content::empty()).
  void copy(clipboard::Content content,
            std::optional<std::chrono::system_clock::time_point> copied_at = std::nullopt);
  clipboard::Content content() const;

  // With a watch, change_token counts changes; without, it is none.
  void set_watch(bool on);
  // Makes reads / writes fail with the text (nullopt: succeed again).
  void fail_reads(std::optional<std::string> error);
  void fail_writes(std::optional<std::string> error);
  // Makes the factory fail with the text (nullopt: succeed again).
  void fail_open(std::optional<std::string> error);
  // Makes reads throw std::runtime_error with the text (a fault in the worker's thread).
  void throw_on_read(std::optional<std::string> what);

  // What the worker wrote, in order (failed writes excluded).
  std::vector<clipboard::Content> writes() const;
  // The rich flag of every read, in order.
  std::vector<bool> reads() const;
  int opens() const;                      // factory calls
  std::vector<std::string> open_threads() const;  // the thread name at each factory call
  int live_backends() const;              // backends made and not yet released

  // Waits until the latest write equals content.
  bool wait_last_write(const clipboard::Content& content,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_writes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_reads(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_opens(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  friend class FakeClipboardBackend;
  friend clipboard::ClipboardBackendFactory fake_clipboard_factory(std::shared_ptr<FakeClipboard> desktop);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  clipboard::Content content_;
  std::optional<std::chrono::system_clock::time_point> copied_at_;
  bool watch_ = false;
  std::uint64_t changes_ = 0;
  // Whether the current content is the image a backend wrote (reads back unchanged).
  bool written_image_ = false;
  std::optional<std::string> read_error_, write_error_, open_error_, read_throw_;
  std::vector<clipboard::Content> writes_;
  std::vector<bool> reads_;
  int opens_ = 0;
  std::vector<std::string> open_threads_;
  int live_ = 0;
};

class FakeClipboardBackend : public clipboard::ClipboardBackend {
 public:
  explicit FakeClipboardBackend(std::shared_ptr<FakeClipboard> desktop);
  ~FakeClipboardBackend() override;

  std::optional<std::uint64_t> change_token() override;
  std::expected<std::optional<clipboard::Content>, std::string> read(bool rich) override;
  std::expected<void, std::string> write(const clipboard::Content& content) override;
  std::optional<std::chrono::system_clock::time_point> copied_at() override;

 private:
  std::shared_ptr<FakeClipboard> desktop_;
};

clipboard::ClipboardBackendFactory fake_clipboard_factory(std::shared_ptr<FakeClipboard> desktop);

}  // namespace quorbel::testing

namespace quorbel::input::clipboard {
// Readable values in test failures.
void PrintTo(const Content& content, std::ostream* out);
}  // namespace quorbel::input::clipboard
