#include "input/clipboard/desktop.hpp"

#include <fmt/format.h>

#include "i18n/i18n.hpp"
#include "input/clipboard/wayland.hpp"
#include "input/clipboard/x11.hpp"
#include "support/log.hpp"
#include "support/text/utf8.hpp"

namespace quorbel::input::clipboard {
namespace {

const support::log::Logger& choice_logger() {
  static const auto logger = support::log::get("quorbel_lib::input::clipboard");
  return logger;
}

const support::log::Logger& desktop_logger() {
  static const auto logger = support::log::get("quorbel_lib::input::clipboard::desktop");
  return logger;
}

void no_watch(const std::string& why) {
  choice_logger()->info(
      "[CLIPBOARD] No clipboard change events ({}); images and copied files are shared when control switches", why);
}

// Only presence counts, as in every other choice of a desktop: a variable set to the
// empty text is set (and its display then cannot be reached).
bool is_set(const EnvLookup& env, const char* name) { return env(name).has_value(); }

}  // namespace

std::optional<Watch> Watch::create(const EnvLookup& env) {
  if (is_set(env, "WAYLAND_DISPLAY")) {
    auto watch = DataControlWatch::create(env);
    if (watch) return Watch(std::move(*watch));
    if (watch.error()) {
      no_watch(*watch.error());
      return std::nullopt;
    }
    // No data-control manager at all: an X11 server may still tell of changes.
  }
  auto watch = SelectionWatch::create(env);
  if (watch) return Watch(std::move(*watch));
  no_watch(watch.error());
  return std::nullopt;
}

std::expected<std::unique_ptr<SystemClipboard>, std::string> open_system_clipboard(const EnvLookup& env) {
  std::string wayland_error;
  if (is_set(env, "WAYLAND_DISPLAY")) {
    auto wayland = open_wayland_clipboard(env);
    if (wayland) return std::move(*wayland);
    wayland_error = wayland.error().value_or("the compositor offers no clipboard access");
  }
  if (is_set(env, "DISPLAY")) {
    auto x11 = open_x11_clipboard(env);
    if (x11) return std::move(*x11);
    return std::unexpected(wayland_error.empty() ? x11.error() : fmt::format("{}; {}", wayland_error, x11.error()));
  }
  if (!wayland_error.empty()) return std::unexpected(wayland_error);
  return std::unexpected(std::string("no display (neither WAYLAND_DISPLAY nor DISPLAY is set)"));
}

std::expected<std::unique_ptr<Desktop>, std::string> Desktop::create(const EnvLookup& env) {
  auto clipboard = open_system_clipboard(env);
  if (!clipboard) {
    return std::unexpected(i18n::tr(fmt::format("Can't open the clipboard: {}", clipboard.error()),
                                    fmt::format("Não foi possível abrir a área de transferência: {}", clipboard.error())));
  }
  return std::make_unique<Desktop>(std::move(*clipboard), Watch::create(env));
}

std::optional<std::uint64_t> Desktop::change_token() {
  if (!watch_) return std::nullopt;
  auto token = watch_->token();
  if (!token) {
    desktop_logger()->info("[CLIPBOARD] Lost the clipboard change events; checking by reading");
    watch_.reset();
  }
  return token;
}

std::expected<std::optional<Content>, std::string> Desktop::read(bool rich) {
  if (auto files = clipboard_->file_paths(); files && !files->empty()) {
    auto paths = std::move(*files);
    for (auto& path : paths) {
      if (support::utf8::is_valid(path)) {
        while (!path.empty() && path.back() == '\r') path.pop_back();
      }
    }
    if (!rich) return std::unexpected(std::string("Copied files are checked when control switches"));
    if (paths.size() != 1) return std::optional(Content::empty());
    auto png = image_file_as_png(paths.front());
    if (!png) {
      desktop_logger()->debug("[CLIPBOARD] Not sharing a copied file: {}", png.error());
      return std::optional(Content::empty());
    }
    return std::optional(Content::image(std::move(*png)));
  }

  auto text = clipboard_->text();
  if (text && !text->empty()) return std::optional(Content::text(std::move(*text)));
  if (!text && !text.error().unavailable) return std::unexpected(text.error().message);

  if (!rich) return std::unexpected(std::string("Not text; images are checked when control switches"));
  auto image = clipboard_->image();
  if (!image) {
    if (image.error().unavailable) return std::optional(Content::empty());
    return std::unexpected(image.error().message);
  }
  if (written_image_ && pixel_hash(image->width, image->height, image->pixels) == *written_image_) {
    return std::optional<Content>();
  }
  auto png = encode_png(image->width, image->height, image->pixels);
  if (!png) return std::unexpected(png.error());
  return std::optional(Content::image(std::move(*png)));
}

std::expected<void, std::string> Desktop::write(const Content& content) {
  written_image_.reset();
  switch (content.kind) {
    case Content::Kind::Text: return clipboard_->set_text(content.bytes);
    case Content::Kind::Image: {
      auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.bytes.data()), content.bytes.size());
      auto image = decode_image(bytes, ImageFormat::Png);
      if (!image) return std::unexpected(image.error());
      auto hash = pixel_hash(image->width, image->height, image->pixels);
      auto set = clipboard_->set_image(*image);
      if (!set) return set;
      written_image_ = hash;
      return {};
    }
    case Content::Kind::Empty: break;
  }
  return clipboard_->clear();
}

std::expected<std::unique_ptr<ClipboardBackend>, std::string> PlatformBackend::operator()() const {
  return (*this)(process_env());
}

std::expected<std::unique_ptr<ClipboardBackend>, std::string> PlatformBackend::operator()(const EnvLookup& env) const {
  auto desktop = Desktop::create(env);
  if (!desktop) return std::unexpected(desktop.error());
  return std::unique_ptr<ClipboardBackend>(std::move(*desktop));
}

}  // namespace quorbel::input::clipboard
