#pragma once
// A fresh directory under the system's temporary directory, removed with its contents
// when the value goes out of scope.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace quorbel::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quorbel-test") {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorbel::testing
