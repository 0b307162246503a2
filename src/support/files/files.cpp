#include "support/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/log.hpp"
#include "support/net/sockets.hpp"

namespace quorbel::support {

std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                              unsigned mode) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(net::errno_text(err));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(errno);
  // An existing .tmp left by a crash keeps its old mode; the file must not be looser
  // than asked for.
  if (mode != 0666 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

bool set_aside(const std::filesystem::path& path) {
  static const auto logger = log::get("quorbel_lib::settings");
  std::filesystem::path corrupt = path;
  corrupt += ".corrupt";
  if (::rename(path.c_str(), corrupt.c_str()) == 0) {
    logger->warn("[SETTINGS] Kept a copy at {}", corrupt.string());
    return true;
  }
  logger->warn("[SETTINGS] Could not keep a copy of {}: {}", path.string(), net::errno_text(errno));
  return false;
}

bool ReadError::missing() const { return code == ENOENT || code == ENOTDIR; }

namespace {

std::unexpected<ReadError> os_failure(int error) { return std::unexpected(ReadError{error, net::errno_text(error)}); }

}  // namespace

std::expected<net::Fd, ReadError> open_regular(const std::filesystem::path& path) {
  net::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return os_failure(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_failure(errno);
  if (S_ISDIR(info.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(info.st_mode)) return std::unexpected(ReadError{0, "not a regular file"});
  return fd;
}

std::expected<std::string, ReadError> read_file(const std::filesystem::path& path, std::size_t limit) {
  auto fd = open_regular(path);
  if (!fd) return std::unexpected(fd.error());
  auto out = read_to_end(fd->get(), limit);
  if (!out) return os_failure(out.error());
  if (out->size() > limit) {
    return std::unexpected(ReadError{0, "larger than " + std::to_string(limit) + " bytes"});
  }
  return *std::move(out);
}

std::expected<std::string, int> read_to_end(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  // Callers read keys through here: no copy of what was read stays behind on the stack.
  struct Wipe {
    char* data;
    std::size_t size;
    ~Wipe() { ::explicit_bzero(data, size); }
  } wipe{buf, sizeof buf};
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace quorbel::support
