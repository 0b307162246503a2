#include "fake_clipboard.hpp"

#include <pthread.h>

#include <stdexcept>

namespace quorbel::testing {

using clipboard::Content;

void FakeClipboard::copy(Content content, std::optional<std::chrono::system_clock::time_point> copied_at) {
  std::lock_guard<std::mutex> lock(mutex_);
  content_ = std::move(content);
  copied_at_ = copied_at;
  written_image_ = false;
  ++changes_;
  changed_.notify_all();
}

Content FakeClipboard::content() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return content_;
}

void FakeClipboard::set_watch(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  watch_ = on;
}

void FakeClipboard::fail_reads(std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_error_ = std::move(error);
}

void FakeClipboard::throw_on_read(std::optional<std::string> what) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_throw_ = std::move(what);
}

void FakeClipboard::fail_writes(std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  write_error_ = std::move(error);
}

void FakeClipboard::fail_open(std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_error_ = std::move(error);
}

std::vector<Content> FakeClipboard::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::vector<bool> FakeClipboard::reads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

int FakeClipboard::opens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_;
}

std::vector<std::string> FakeClipboard::open_threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_threads_;
}

int FakeClipboard::live_backends() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

bool FakeClipboard::wait_writes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return writes_.size() >= count; });
}

bool FakeClipboard::wait_last_write(const Content& content, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return !writes_.empty() && writes_.back() == content; });
}

bool FakeClipboard::wait_reads(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return reads_.size() >= count; });
}

bool FakeClipboard::wait_opens(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return opens_ >= count; });
}

FakeClipboardBackend::FakeClipboardBackend(std::shared_ptr<FakeClipboard> desktop) : desktop_(std::move(desktop)) {
  std::lock_guard<std::mutex> lock(desktop_->mutex_);
  ++desktop_->live_;
}

FakeClipboardBackend::~FakeClipboardBackend() {
  std::lock_guard<std::mutex> lock(desktop_->mutex_);
  --desktop_->live_;
  desktop_->changed_.notify_all();
}

std::optional<std::uint64_t> FakeClipboardBackend::change_token() {
  std::lock_guard<std::mutex> lock(desktop_->mutex_);
  if (!desktop_->watch_) return std::nullopt;
  return desktop_->changes_;
}

std::expected<std::optional<Content>, std::string> FakeClipboardBackend::read(bool rich) {
  std::lock_guard<std::mutex> lock(desktop_->mutex_);
  desktop_->reads_.push_back(rich);
  desktop_->changed_.notify_all();
  if (desktop_->read_throw_) throw std::runtime_error(*desktop_->read_throw_);
  if (desktop_->read_error_) return std::unexpected(*desktop_->read_error_);
  const Content& c = desktop_->content_;
  if (!rich) {
    if (c.kind == Content::Kind::Text && !c.bytes.empty()) return std::optional(c);
    if (c.kind == Content::Kind::Image) return std::unexpected(std::string("Not text; images are checked when control switches"));
    return std::unexpected(std::string("The clipboard is empty"));
  }
  if (c.kind == Content::Kind::Image && desktop_->written_image_) return std::optional<Content>();
  return std::optional(c);
}

std::expected<void, std::string> FakeClipboardBackend::write(const Content& content) {
  std::lock_guard<std::mutex> lock(desktop_->mutex_);
  if (desktop_->write_error_) return std::unexpected(*desktop_->write_error_);
  desktop_->content_ = content;
  desktop_->copied_at_.reset();
  desktop_->written_image_ = content.kind == Content::Kind::Image;
  ++desktop_->changes_;
  desktop_->writes_.push_back(content);
  desktop_->changed_.notify_all();
  return {};
}

std::optional<std::chrono::system_clock::time_point> FakeClipboardBackend::copied_at() {
  std::lock_guard<std::mutex> lock(desktop_->mutex_);
  return desktop_->copied_at_;
}

clipboard::ClipboardBackendFactory fake_clipboard_factory(std::shared_ptr<FakeClipboard> desktop) {
  return [desktop]() -> std::expected<std::unique_ptr<clipboard::ClipboardBackend>, std::string> {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard<std::mutex> lock(desktop->mutex_);
      ++desktop->opens_;
      desktop->open_threads_.emplace_back(name);
      desktop->changed_.notify_all();
      if (desktop->open_error_) return std::unexpected(*desktop->open_error_);
    }
    return std::make_unique<FakeClipboardBackend>(desktop);
  };
}

}  // namespace quorbel::testing

namespace quorbel::input::clipboard {

void PrintTo(const Content& content, std::ostream* out) {
  *out << content.describe();
  if (content.kind == Content::Kind::Text && content.size() <= 40) *out << " \"" << content.bytes << "\"";
}

}  // namespace quorbel::input::clipboard
