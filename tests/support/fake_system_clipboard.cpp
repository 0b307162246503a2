#include "fake_system_clipboard.hpp"

#include <fmt/format.h>

namespace quorbel::testing {

using input::clipboard::ClipboardRead;
using input::clipboard::ReadError;
using input::clipboard::RgbaImage;

ClipboardRead<std::string> FakeSystemClipboard::text() {
  if (state_->text_error) return std::unexpected(ReadError::failed(*state_->text_error));
  if (!state_->text) return std::unexpected(ReadError::none_available());
  return *state_->text;
}

ClipboardRead<RgbaImage> FakeSystemClipboard::image() {
  if (state_->image_error) return std::unexpected(ReadError::failed(*state_->image_error));
  if (!state_->image) return std::unexpected(ReadError::none_available());
  return *state_->image;
}

ClipboardRead<std::vector<std::string>> FakeSystemClipboard::file_paths() {
  if (state_->files_error) return std::unexpected(ReadError::failed(*state_->files_error));
  if (!state_->files) return std::unexpected(ReadError::none_available());
  return *state_->files;
}

std::expected<void, std::string> FakeSystemClipboard::set_text(const std::string& text) {
  if (state_->write_error) return std::unexpected(*state_->write_error);
  *state_ = FakeSystemState{text, {}, {}, {}, {}, {}, {}, std::move(state_->writes)};
  state_->writes.push_back("text:" + text);
  return {};
}

std::expected<void, std::string> FakeSystemClipboard::set_image(const RgbaImage& image) {
  if (state_->write_error) return std::unexpected(*state_->write_error);
  *state_ = FakeSystemState{{}, image, {}, {}, {}, {}, {}, std::move(state_->writes)};
  state_->writes.push_back(fmt::format("image:{}x{}", image.width, image.height));
  return {};
}

std::expected<void, std::string> FakeSystemClipboard::clear() {
  if (state_->write_error) return std::unexpected(*state_->write_error);
  *state_ = FakeSystemState{{}, {}, {}, {}, {}, {}, {}, std::move(state_->writes)};
  state_->writes.push_back("clear");
  return {};
}

}  // namespace quorbel::testing
