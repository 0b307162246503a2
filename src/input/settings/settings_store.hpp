#pragma once
// The one live copy of the input settings while the program runs. Memory is the truth;
// input.json follows it after every change made through the store.
//
// Lock order: the settings mutex is held only while the settings are copied or changed,
// never while the file is written or another lock is taken. Saves take turns under a
// second mutex (they share the temporary file name), and a copy older than one already
// written is not written, so the file never ends up older than memory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "input/settings/config.hpp"
#include "support/guarded.hpp"

namespace quorbel::input {

class SettingsStore {
 public:
  // A store of the given settings, saving into dir. With keep_file set, nothing is
  // written to input.json (its text says why): every save fails with that text, until the
  // file can be read again, whose settings then take the place of those in memory before
  // the change that found it so is applied.
  SettingsStore(std::filesystem::path dir, InputSettings initial, std::optional<std::string> keep_file = {});

  // A store holding what config::load_keeping finds in dir.
  static std::shared_ptr<SettingsStore> open(const std::filesystem::path& dir);

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // A copy of the settings; the defaults when a holder of the lock failed.
  InputSettings get();

  // Applies change in place, saves a copy of the result (a failed save is logged as a
  // warning and otherwise ignored: memory keeps the change) and returns that copy. When
  // a holder of the lock failed, the change is dropped, nothing is saved and the
  // defaults are returned. A change that throws poisons the store.
  InputSettings update(const std::function<void(InputSettings&)>& change);

  const std::filesystem::path& dir() const { return dir_; }
  // Why input.json is not being written, while it is not.
  std::optional<std::string> keep_file();

 private:
  struct State {
    InputSettings settings;
    std::uint64_t version = 0;  // counts changes
    std::optional<std::string> keep_file;
  };

  void save(const InputSettings& copy, std::uint64_t version, const std::optional<std::string>& kept);

  const std::filesystem::path dir_;
  support::Guarded<State> state_;
  std::mutex save_mutex_;
  std::uint64_t saved_version_ = 0;  // newest version on disk; under save_mutex_
};

}  // namespace quorbel::input
