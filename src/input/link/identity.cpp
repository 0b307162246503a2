#include "input/link/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "crypto/primitives.hpp"
#include "support/files/files.hpp"
#include "support/log.hpp"
#include "support/net/sockets.hpp"

namespace quorbel::input {

namespace {

const support::log::Logger& logger() {
  static const auto log = support::log::get("quorbel_lib::input::secure");
  return log;
}

constexpr mode_t PRIVATE_MODE = 0600;

// Owner-only, whatever else the mode said: the key is the device's proof of who it is.
void tighten(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 077) == 0) return;
  if (::fchmod(fd, PRIVATE_MODE) != 0) {
    logger()->warn("[INPUT] Could not restrict {} to its owner: {}", path.string(),
                   support::net::errno_text(errno));
  }
}

// The file's bytes, or why it cannot be read.
std::expected<std::string, support::ReadError> read_key_file(const std::filesystem::path& path) {
  auto fd = support::open_regular(path);
  if (!fd) return std::unexpected(fd.error());
  tighten(fd->get(), path);
  // Far beyond any key file: a stray large file is just "the wrong length".
  auto out = support::read_to_end(fd->get(), 1 << 20);
  if (!out) return std::unexpected(support::ReadError{out.error(), support::net::errno_text(out.error())});
  return *std::move(out);
}

// Through write_atomic: the old file stays whole until the new one is on disk, so a crash
// or a full disk never leaves a short key (which the next start would replace, losing
// every pairing).
std::expected<void, std::string> write_key_file(const std::filesystem::path& path, const Identity& id) {
  std::string bytes(IDENTITY_FILE_LEN, '\0');
  std::memcpy(bytes.data(), id.private_key.data(), crypto::noise::KEY_LEN);
  std::memcpy(bytes.data() + crypto::noise::KEY_LEN, id.public_key.data(), crypto::noise::KEY_LEN);
  auto written = support::write_atomic(path, bytes, PRIVATE_MODE);
  crypto::wipe(bytes);
  return written;
}

}  // namespace

std::expected<Identity, std::string> Identity::load_or_create(const std::filesystem::path& path) {
  auto read = read_key_file(path);
  if (read && read->size() == IDENTITY_FILE_LEN) {
    Identity id;
    std::memcpy(id.private_key.data(), read->data(), crypto::noise::KEY_LEN);
    crypto::noise::PublicKey stored{};
    std::memcpy(stored.data(), read->data() + crypto::noise::KEY_LEN, crypto::noise::KEY_LEN);
    crypto::wipe(*read);
    // The handshake proves the private half, so the fingerprint shown and announced must
    // come from that half, whatever the file says the public one is.
    id.public_key = crypto::noise::public_key_of(id.private_key);
    if (id.public_key != stored) {
      logger()->warn("[INPUT] Identity file's public key does not match its private key; rewriting it");
      if (auto written = write_key_file(path, id); !written) {
        logger()->warn("[INPUT] Could not rewrite {}: {}", path.string(), written.error());
      }
    }
    return id;
  }
  if (read) {
    crypto::wipe(*read);
    logger()->warn("[INPUT] Identity file is corrupt; generating a new one");
  } else if (!read.error().missing()) {
    // ENOTDIR: a parent is not a directory, so there is no file; making the directory
    // will say why. Anything else: the key may be fine and only out of reach for now
    // (permissions, a disk error); replacing it would break every pairing, so it stays
    // and sharing waits.
    return std::unexpected("Failed to read identity key: " + read.error().text);
  }

  auto pair = crypto::noise::generate_keypair();
  if (!pair) return std::unexpected("Failed to generate identity key: " + pair.error());
  Identity id{pair->private_key, pair->public_key};

  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create config dir: " + ec.message());
  }
  if (auto written = write_key_file(path, id); !written) {
    return std::unexpected("Failed to write identity key: " + written.error());
  }
  return id;
}

std::string Identity::fingerprint() const { return input::fingerprint(public_key); }

std::string fingerprint(std::span<const std::uint8_t> public_key) {
  const auto digest = crypto::sha256({public_key});
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(16);
  for (int i = 0; i < 8; ++i) {
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0x0f]);
  }
  return out;
}

bool same_fingerprint(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace quorbel::input
