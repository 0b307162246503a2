#pragma once
// The clipboard backend on the real desktop: the system clipboard access (Wayland
// data-control when the compositor offers it, else X11) with a change watch, so the
// worker reads only when the watch moved. Without a watch the worker polls plain reads,
// which see text only: images and copied files then move only at the forced checks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "input/clipboard/clipboard.hpp"
#include "input/clipboard/system.hpp"
#include "input/common/setup_status.hpp"

namespace quorbel::input::clipboard {

// Tells cheaply whether the clipboard may have changed; never waits for events.
class ChangeWatch {
 public:
  virtual ~ChangeWatch() = default;
  // A count of the changes seen so far, or none once the watch is broken for good.
  virtual std::optional<std::uint64_t> token() = 0;
};

// The change watch of one desktop: Wayland data-control or X11 XFixes.
class Watch {
 public:
  explicit Watch(std::unique_ptr<ChangeWatch> watch) : watch_(std::move(watch)) {}
  // The watch for this environment, or none (with the info line saying why).
  static std::optional<Watch> create(const EnvLookup& env);
  // The watch's token; none when it broke.
  std::optional<std::uint64_t> token() { return watch_->token(); }

 private:
  std::unique_ptr<ChangeWatch> watch_;
};

class Desktop final : public ClipboardBackend {
 public:
  Desktop(std::unique_ptr<SystemClipboard> clipboard, std::optional<Watch> watch)
      : clipboard_(std::move(clipboard)), watch_(std::move(watch)) {}

  // Opens the system clipboard of this environment and its watch, or the open error
  // for the user ("Can't open the clipboard: {}", Portuguese when the flag is set).
  static std::expected<std::unique_ptr<Desktop>, std::string> create(const EnvLookup& env);

  std::optional<std::uint64_t> change_token() override;
  std::expected<std::optional<Content>, std::string> read(bool rich) override;
  std::expected<void, std::string> write(const Content& content) override;
  // Never known: the content present when peers link is never sent.
  std::optional<std::chrono::system_clock::time_point> copied_at() override { return std::nullopt; }
  void set_stop_check(std::function<bool()> stop) override { clipboard_->set_stop_check(std::move(stop)); }

  // The pixel digest of the image the last write put on the clipboard, if it was one.
  std::optional<std::uint64_t> written_image() const { return written_image_; }
  bool has_watch() const { return watch_.has_value(); }

 private:
  std::unique_ptr<SystemClipboard> clipboard_;
  std::optional<Watch> watch_;
  std::optional<std::uint64_t> written_image_;
};

// The system clipboard access of this environment: Wayland data-control when
// WAYLAND_DISPLAY is set and the compositor offers it, else X11 on DISPLAY, else an error.
std::expected<std::unique_ptr<SystemClipboard>, std::string> open_system_clipboard(const EnvLookup& env);

// The clipboard backend factory of the input service: platform_backend() opens the
// desktop of the process environment, platform_backend(env) that of another (one test
// process runs two devices on two displays). A callable object, so it converts to a
// ClipboardBackendFactory as it stands.
struct PlatformBackend {
  std::expected<std::unique_ptr<ClipboardBackend>, std::string> operator()() const;
  std::expected<std::unique_ptr<ClipboardBackend>, std::string> operator()(const EnvLookup& env) const;
};
inline constexpr PlatformBackend platform_backend{};

}  // namespace quorbel::input::clipboard
