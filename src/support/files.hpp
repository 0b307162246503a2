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

// Reads a whole file; the error is the system's text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Reads an open file to its end, or until more than `limit` bytes are in (the rest stays
// unread), for callers that tell errors apart. The error is the errno of the failed read.
std::expected<std::string, int> read_to_end(int fd, std::size_t limit = SIZE_MAX);

}  // namespace quorbel::support
