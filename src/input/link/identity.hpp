#pragma once
// The device's long-lived X25519 key pair and its short fingerprint.
//
// identity.key holds exactly 64 bytes: the private key, then the public key, with no
// header. It is readable by its owner only (0600). The fingerprint is what users compare
// and what peers pin: the first 8 bytes of SHA-256 of the public key as 16 upper-case hex
// digits; fingerprints are compared without regard to ASCII case.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "crypto/noise/noise.hpp"

namespace quorbel::input {

inline constexpr const char* IDENTITY_FILE_NAME = "identity.key";
inline constexpr std::size_t IDENTITY_FILE_LEN = 64;

struct Identity {
  crypto::noise::SecretKey private_key;
  crypto::noise::PublicKey public_key{};

  // Reads the key pair at path, or makes a new one and writes it there when the file is
  // missing or not 64 bytes long (the latter with a warning). The public half is derived
  // from the private half; a stored half that differs is logged and rewritten. Writes
  // replace the file whole (a crash leaves the old file or the new one, never a part). A file that exists but
  // cannot be read is left alone and the error returned ("Failed to read identity key:
  // {}"), so a passing fault never costs the device its pairings. The file is tightened
  // to 0600 if its mode lets anyone else in. Other errors: "Failed to create config dir:
  // {}", "Failed to generate identity key: {}", "Failed to write identity key: {}".
  static std::expected<Identity, std::string> load_or_create(const std::filesystem::path& path);

  // This device's fingerprint.
  std::string fingerprint() const;
};

// The fingerprint of a public key (any bytes; in use always 32).
std::string fingerprint(std::span<const std::uint8_t> public_key);

// True when two fingerprints name the same key (ASCII case ignored).
bool same_fingerprint(std::string_view a, std::string_view b);

}  // namespace quorbel::input
