#pragma once
// The two routines behind every settings file: a write that either replaces the file
// whole or leaves it as it was, and keeping an unreadable file aside for the user.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/net/sockets.hpp"

namespace quorbel::support {

// Creates missing parent directories, writes bytes to path + ".tmp" (mode 0666 before the
// umask, or `mode` when given), flushes it to disk and renames it over path. On failure
// the temporary file is removed and the file at path is unchanged. The error is the
// system's text.
std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                              unsigned mode = 0666);

// Renames path to path + ".corrupt" (replacing an older copy) and logs where the copy is,
// or why there is none. True when the copy was made.
bool set_aside(const std::filesystem::path& path);

// Why a file could not be read: the errno of the call that failed (0 when the file was
// refused for what it is) and the text to show.
struct ReadError {
  int code = 0;
  std::string text;
  // Nothing there, or a path component that is not a directory: nothing was saved yet.
  bool missing() const;
};

// Opens path for reading only when it is a regular file. The open never waits: a FIFO or
// a device under a settings file's name would otherwise stall the caller for good or feed
// it without end. A directory fails with EISDIR, anything else not regular with code 0.
std::expected<net::Fd, ReadError> open_regular(const std::filesystem::path& path);

// Far beyond what a settings file of ours holds; a file past it is not one of ours and is
// not read into memory.
inline constexpr std::size_t MAX_SETTINGS_FILE_BYTES = std::size_t{64} << 20;

// open_regular, then the whole file; more than `limit` bytes is an error.
std::expected<std::string, ReadError> read_file(const std::filesystem::path& path, std::size_t limit = SIZE_MAX);

// Reads an open file to its end, or until more than `limit` bytes are in (the rest stays
// unread), for callers that tell errors apart. The error is the errno of the failed read.
std::expected<std::string, int> read_to_end(int fd, std::size_t limit = SIZE_MAX);

}  // namespace quorbel::support
