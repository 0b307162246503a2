#pragma once
// A fake system clipboard access for the desktop backend: the test sets what the
// clipboard offers (text, image, copied files, or errors) and reads back what was set.
// Used on one thread, like the real accesses.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/clipboard/desktop.hpp"
#include "input/clipboard/system.hpp"

namespace quorbel::testing {

struct FakeSystemState {
  // What the clipboard offers; none: not available.
  std::optional<std::string> text = {};
  std::optional<input::clipboard::RgbaImage> image = {};
  std::optional<std::vector<std::string>> files = {};
  // Set: that read fails with the text (not "unavailable").
  std::optional<std::string> text_error = {}, image_error = {}, files_error = {}, write_error = {};
  // What was set, in order: "text:...", "image:WxH", "clear".
  std::vector<std::string> writes = {};
};

class FakeSystemClipboard final : public input::clipboard::SystemClipboard {
 public:
  explicit FakeSystemClipboard(std::shared_ptr<FakeSystemState> state) : state_(std::move(state)) {}
  input::clipboard::ClipboardRead<std::string> text() override;
  input::clipboard::ClipboardRead<input::clipboard::RgbaImage> image() override;
  input::clipboard::ClipboardRead<std::vector<std::string>> file_paths() override;
  std::expected<void, std::string> set_text(const std::string& text) override;
  std::expected<void, std::string> set_image(const input::clipboard::RgbaImage& image) override;
  std::expected<void, std::string> clear() override;

 private:
  std::shared_ptr<FakeSystemState> state_;
};

// A change watch whose count the test moves, and which it can break.
struct FakeWatchState {
  std::uint64_t changes = 0;
  bool broken = false;
};

class FakeChangeWatch final : public input::clipboard::ChangeWatch {
 public:
  explicit FakeChangeWatch(std::shared_ptr<FakeWatchState> state) : state_(std::move(state)) {}
  std::optional<std::uint64_t> token() override {
    if (state_->broken) return std::nullopt;
    return state_->changes;
  }

 private:
  std::shared_ptr<FakeWatchState> state_;
};

}  // namespace quorbel::testing
