#include "input/settings/settings_store.hpp"

#include "support/log.hpp"

namespace quorbel::input {

SettingsStore::SettingsStore(std::filesystem::path dir, InputSettings initial, std::optional<std::string> keep_file)
    : dir_(std::move(dir)), state_(State{std::move(initial), 0, std::move(keep_file)}) {}

std::shared_ptr<SettingsStore> SettingsStore::open(const std::filesystem::path& dir) {
  auto loaded = config::load_keeping(dir);
  return std::make_shared<SettingsStore>(dir, std::move(loaded.settings), std::move(loaded.keep_file));
}

InputSettings SettingsStore::get() {
  auto guard = state_.lock();
  if (!guard) return InputSettings{};
  return (*guard)->settings;
}

std::optional<std::string> SettingsStore::keep_file() {
  auto guard = state_.lock();
  if (!guard) return std::nullopt;
  return (*guard)->keep_file;
}

InputSettings SettingsStore::update(const std::function<void(InputSettings&)>& change) {
  // A file kept because it could not be read is looked at again: once it reads, what it
  // holds is the truth the change applies to.
  std::optional<config::Loaded> reread;
  if (keep_file()) {
    std::lock_guard<std::mutex> turn(save_mutex_);
    reread = config::load_keeping(dir_);
  }
  InputSettings copy;
  std::uint64_t version;
  std::optional<std::string> kept;
  {
    auto guard = state_.lock();
    if (!guard) return InputSettings{};
    if (reread && (*guard)->keep_file) {
      if (!reread->keep_file) (*guard)->settings = std::move(reread->settings);
      (*guard)->keep_file = std::move(reread->keep_file);
    }
    change((*guard)->settings);
    version = ++(*guard)->version;
    copy = (*guard)->settings;
    kept = (*guard)->keep_file;
  }
  save(copy, version, kept);
  return copy;
}

void SettingsStore::save(const InputSettings& copy, std::uint64_t version, const std::optional<std::string>& kept) {
  static const auto logger = support::log::get("quorbel_lib::input");
  std::lock_guard<std::mutex> turn(save_mutex_);
  // A later change already reached the file: writing this copy would roll it back.
  if (version < saved_version_) return;
  if (kept) {
    logger->warn("[INPUT] Failed to write input settings: {}", *kept);
    return;
  }
  auto saved = config::save(dir_, copy);
  if (!saved) {
    logger->warn("[INPUT] {}", saved.error());
    return;
  }
  saved_version_ = version;
}

}  // namespace quorbel::input
