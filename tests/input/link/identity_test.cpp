// The identity file: created, kept, replaced when corrupt, left alone when unreadable.

#include "input/link/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "fixtures/common/bounded_child.hpp"
#include "fixtures/common/captured_log.hpp"
#include "support/files/files.hpp"

namespace quorbel::input {
namespace {

namespace fs = std::filesystem;

class IdentityFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qb-identity-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  static std::string bytes_of(const fs::path& p) { return *support::read_file(p); }
  static void write(const fs::path& p, const std::string& bytes, unsigned mode = 0600) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
  }

  fs::path dir_;
  testing::CapturedLog log_;
};

TEST_F(IdentityFile, MissingFileAndDirectoryGiveANewPrivateKeyThatIsThenKept) {
  fs::path path = dir_ / "nested" / IDENTITY_FILE_NAME;
  ::umask(022);
  auto id = Identity::load_or_create(path);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(mode_of(path), 0600u);
  std::string bytes = bytes_of(path);
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(crypto::noise::public_key_of(id->private_key), id->public_key);
  EXPECT_EQ(0, std::memcmp(bytes.data() + 32, id->public_key.data(), 32));
  EXPECT_FALSE(log_.has("corrupt"));

  auto again = Identity::load_or_create(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint(), id->fingerprint());
  EXPECT_EQ(bytes_of(path), bytes);
}

TEST_F(IdentityFile, PublicHalfComesFromThePrivateHalf) {
  fs::path path = dir_ / IDENTITY_FILE_NAME;
  auto pair = *crypto::noise::generate_keypair();
  std::string good(64, '\0');
  std::memcpy(good.data(), pair.private_key.data(), 32);
  std::memcpy(good.data() + 32, pair.public_key.data(), 32);
  {  // a matching pair is taken as it is, the file untouched
    write(path, good);
    auto id = Identity::load_or_create(path);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->public_key, pair.public_key);
    EXPECT_EQ(bytes_of(path), good);
    EXPECT_FALSE(log_.has("does not match"));
  }
  {  // a stored public half of another key: the fingerprint is the one the handshake proves
    std::string bad = good;
    for (int i = 32; i < 64; ++i) bad[i] = static_cast<char>(i);
    write(path, bad);
    auto id = Identity::load_or_create(path);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->public_key, pair.public_key);
    EXPECT_EQ(id->fingerprint(), fingerprint(pair.public_key));
    EXPECT_TRUE(log_.has("[INPUT] Identity file's public key does not match its private key; rewriting it"));
    EXPECT_EQ(bytes_of(path), good);  // same format, the right half
    EXPECT_EQ(mode_of(path), 0600u);
  }
}

// A replaced key file is written beside the old one and moved over it: the old file is
// never cut short first (seen here through a second link to it, which keeps the old bytes).
TEST_F(IdentityFile, ReplacementIsWrittenWholeBesideTheOldFile) {
  fs::path path = dir_ / IDENTITY_FILE_NAME;
  const std::string old(63, 'k');
  write(path, old, 0644);
  fs::path second = dir_ / "second-link";
  fs::create_hard_link(path, second);
  auto id = Identity::load_or_create(path);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(bytes_of(path).size(), 64u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(bytes_of(second), old);
  EXPECT_FALSE(fs::exists(dir_ / "identity.key.tmp"));
}

TEST_F(IdentityFile, WrongLengthIsReplacedWithAWarning) {
  for (std::size_t len : {0u, 63u, 65u}) {
    SCOPED_TRACE(len);
    fs::path path = dir_ / IDENTITY_FILE_NAME;
    std::string old(len, 'k');
    write(path, old);
    auto id = Identity::load_or_create(path);
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(log_.has("[INPUT] Identity file is corrupt; generating a new one"));
    EXPECT_EQ(bytes_of(path).size(), 64u);
    EXPECT_EQ(mode_of(path), 0600u);
  }
}

TEST_F(IdentityFile, UnreadableFileIsKeptAndReported) {
  fs::path path = dir_ / IDENTITY_FILE_NAME;
  {  // a directory where the key should be
    fs::create_directories(path);
    auto id = Identity::load_or_create(path);
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().starts_with("Failed to read identity key: ")) << id.error();
    EXPECT_TRUE(fs::is_directory(path));
    fs::remove(path);
  }
  {  // no permission to read (only meaningful when not root: root reads anything)
    std::string good(64, 'g');
    write(path, good, 0600);
    if (::geteuid() == 0) {
      // Drop to an unprivileged uid in a child, where EACCES is real.
      ::chown(path.c_str(), 0, 0);
      ::chmod(dir_.c_str(), 0755);
      pid_t pid = ::fork();
      if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        auto id = Identity::load_or_create(path);
        ::_exit(!id && id.error().find("Permission denied") != std::string::npos ? 0 : 1);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "an unreadable key was not reported as such";
    } else {
      ::chmod(path.c_str(), 0000);
      auto id = Identity::load_or_create(path);
      ASSERT_FALSE(id);
      EXPECT_NE(id.error().find("Permission denied"), std::string::npos) << id.error();
      ::chmod(path.c_str(), 0600);
    }
    EXPECT_EQ(bytes_of(path), good);
  }
}

// A FIFO or a link to /dev/zero under the key's name: reported at once, left in place
// and not replaced. The load runs in a child, so one that waits or reads on fails.
TEST_F(IdentityFile, WhatIsNotARegularFileIsReportedAtOnceAndKept) {
  fs::path path = dir_ / IDENTITY_FILE_NAME;
  fs::create_directories(dir_);
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "link to /dev/zero");
    if (fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", path);
    }
    auto exit_code = testing::run_bounded([&] {
      auto id = Identity::load_or_create(path);
      if (id) return 1;
      return id.error() == "Failed to read identity key: not a regular file" ? 0 : 2;
    });
    // Nothing: the load had not returned at the time limit.
    EXPECT_EQ(exit_code, std::optional<int>(0));
    EXPECT_EQ(fs::is_fifo(path), fifo);
    EXPECT_EQ(fs::is_symlink(path), !fifo);
    fs::remove(path);
  }
}

TEST_F(IdentityFile, LooseModeIsTightened) {
  fs::path path = dir_ / IDENTITY_FILE_NAME;
  write(path, std::string(64, 'x'), 0644);
  ASSERT_TRUE(Identity::load_or_create(path));
  EXPECT_EQ(mode_of(path), 0600u);
  write(path, std::string(10, 'x'), 0666);  // replaced: the new file is owner-only too
  ASSERT_TRUE(Identity::load_or_create(path));
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(IdentityFile, WriteFailuresAreReported) {
  fs::path blocker = dir_ / "file";
  write(blocker, "x");
  auto no_dir = Identity::load_or_create(blocker / "sub" / IDENTITY_FILE_NAME);
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().starts_with("Failed to create config dir: ")) << no_dir.error();
}

TEST(Fingerprint, SixteenUpperCaseHexOfTheDigest) {
  // SHA-256 of 32 zero bytes starts 66 68 7a ad f8 62 bd 77.
  std::array<std::uint8_t, 32> zeros{};
  EXPECT_EQ(fingerprint(zeros), "66687AADF862BD77");
  // A digest that starts with 0x0A keeps its leading zero.
  std::array<std::uint8_t, 32> k{};
  k[1] = 3;
  EXPECT_EQ(fingerprint(k), "0AD3D447862DCE44");
  EXPECT_TRUE(same_fingerprint("66687aadf862bd77", "66687AADF862BD77"));
  EXPECT_FALSE(same_fingerprint("66687AADF862BD78", "66687AADF862BD77"));
  EXPECT_FALSE(same_fingerprint("66687AADF862BD7", "66687AADF862BD77"));
}

}  // namespace
}  // namespace quorbel::input
