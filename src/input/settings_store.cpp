#include "input/settings_store.hpp"

#include "support/log.hpp"

namespace quorbel::input {

SettingsStore::SettingsStore(std::filesystem::path dir, InputSettings initial, std::optional<std::string> keep_file)
    : dir_(std::move(dir)), keep_file_(std::move(keep_file)), state_(State{std::move(initial), 0}) {}

std::shared_ptr<SettingsStore> SettingsStore::open(const std::filesystem::path& dir) {
  auto loaded = config::load_keeping(dir);
  return std::make_shared<SettingsStore>(dir, std::move(loaded.settings), std::move(loaded.keep_file));
}

InputSettings SettingsStore::get() {
  auto guard = state_.lock();
  if (!guard) return InputSettings{};
  return (*guard)->settings;
}

InputSettings SettingsStore::update(const std::function<void(InputSettings&)>& change) {
  InputSettings copy;
  std::uint64_t version;
  {
    auto guard = state_.lock();
    if (!guard) return InputSettings{};
    change((*guard)->settings);
    version = ++(*guard)->version;
    copy = (*guard)->settings;
  }
  save(copy, version);
  return copy;
}

void SettingsStore::save(const InputSettings& copy, std::uint64_t version) {
  static const auto logger = support::log::get("quorbel_lib::input");
  std::lock_guard<std::mutex> turn(save_mutex_);
  // A later change already reached the file: writing this copy would roll it back.
  if (version < saved_version_) return;
  if (keep_file_) {
    logger->warn("[INPUT] Failed to write input settings: {}", *keep_file_);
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
