#pragma once
// The web UI's files, built into the program Brotli-compressed (the table is generated at
// build time by tools/embed_assets from the UI's build directory) and served from memory.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quorbel::shell {

struct Asset {
  std::string_view path;                  // "/index.html", "/assets/..."
  std::span<const unsigned char> brotli;  // the file's bytes, Brotli-compressed
  std::size_t raw_size;                   // the file's size before compression
};

// Every embedded file, in byte order of their paths.
std::span<const Asset> asset_table();

// The entry whose path equals the given one exactly; nothing for any other path.
const Asset* find_asset(std::string_view path);

// The path a request for the given URI path is served from: "/" and the empty path are
// the page, every other path is looked up as it stands (no decoding, no normalising).
std::string_view request_path(std::string_view uri_path);

// The file's bytes. Fails when the stored data does not decode to exactly raw_size bytes.
std::expected<std::string, std::string> decode(const Asset& asset);

// The MIME type served for a path, by its extension (letter case ignored);
// "application/octet-stream" for an unknown one.
std::string_view mime_type(std::string_view path);

// The content-security policy on every response of the page's origin: the page, its
// scripts, styles and fonts come only from the program itself; images may also be data
// URLs and styles inline. The command bridge needs no connection of the page's own.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

// The program's own origin: the custom scheme the page is served under, on one host.
inline constexpr std::string_view scheme_name = "quorbel";
inline constexpr std::string_view own_origin = "quorbel://localhost";
inline constexpr std::string_view page_uri = "quorbel://localhost/index.html";

// True when a URI belongs to the program's own origin (scheme and host exactly, then the
// end or a path); a look-alike such as "quorbel://localhost.evil/" or
// "quorbel://localhost@evil/" is not ours.
inline bool is_own_uri(std::string_view uri) {
  if (!uri.starts_with(own_origin)) return false;
  auto rest = uri.substr(own_origin.size());
  return rest.empty() || rest.front() == '/';
}

}  // namespace quorbel::shell
