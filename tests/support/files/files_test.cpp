#include "support/files/files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>

#include "fixtures/common/bounded_child.hpp"

namespace fs = std::filesystem;
using quorbel::support::read_file;
using quorbel::support::read_to_end;
using quorbel::support::set_aside;
using quorbel::support::write_atomic;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorbel-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(FilesTest, WriteAtomicCreatesParentsAndReplacesWhole) {
  fs::path file = dir_ / "a" / "b" / "settings.json";
  ASSERT_TRUE(write_atomic(file, "first version, longer"));
  ASSERT_TRUE(write_atomic(file, "second"));
  EXPECT_EQ(*read_file(file), "second");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(FilesTest, WriteAtomicHonoursPrivateMode) {
  fs::path file = dir_ / "input.json";
  // A stale temporary file with loose permissions must not make the result loose.
  fs::create_directories(dir_);
  ASSERT_TRUE(write_atomic(dir_ / "input.json.tmp", "stale"));
  ::chmod((dir_ / "input.json.tmp").c_str(), 0666);
  ASSERT_TRUE(write_atomic(file, "secret", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A write that fails half way (here the file-size limit, which binds root as well as
// anyone) leaves the old file whole and no temporary file behind.
TEST_F(FilesTest, WriteAtomicFailureLeavesOldFile) {
  fs::path file = dir_ / "settings.json";
  ASSERT_TRUE(write_atomic(file, "old"));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_atomic(file, "new content, longer than the limit");
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(*read_file(file), "old");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

TEST_F(FilesTest, WriteAtomicIntoAFileAsDirectoryFails) {
  fs::create_directories(dir_);
  ASSERT_TRUE(write_atomic(dir_ / "plain", "x"));
  auto r = write_atomic(dir_ / "plain" / "settings.json", "y");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

TEST_F(FilesTest, SetAsideReplacesOlderCopy) {
  fs::path file = dir_ / "input.json";
  ASSERT_TRUE(write_atomic(file.string() + ".corrupt", "older"));
  ASSERT_TRUE(write_atomic(file, "broken {"));
  set_aside(file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(*read_file(file.string() + ".corrupt"), "broken {");
  set_aside(file);  // nothing to move: only logged
  EXPECT_EQ(*read_file(file.string() + ".corrupt"), "broken {");
}

TEST_F(FilesTest, ReadFileAndReadToEndReportFailures) {
  fs::path file = dir_ / "big.bin";
  const std::string bytes(200000, 'x');
  ASSERT_TRUE(write_atomic(file, bytes));
  EXPECT_EQ(*read_file(file), bytes);

  // The limit stops reading early; the caller sees more than the limit and knows why.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto capped = read_to_end(fd, 1000);
  ::close(fd);
  ASSERT_TRUE(capped);
  EXPECT_GT(capped->size(), 1000u);
  EXPECT_LT(capped->size(), bytes.size());

  // A directory opens but cannot be read: the errno comes back, or the system's text.
  fd = ::open(dir_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto from_dir = read_to_end(fd);
  ::close(fd);
  ASSERT_FALSE(from_dir);
  EXPECT_EQ(from_dir.error(), EISDIR);
  auto missing = read_file(dir_ / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing());
  EXPECT_FALSE(missing.error().text.empty());
}

// What stands under a file's name may be no file at all: a FIFO (its open waits for a
// writer for good) or a link to a device that never ends. Each is refused at once; the
// read runs in a child so that a reader that waits or reads on fails instead of hanging
// the test or using up the memory.
TEST_F(FilesTest, ReadFileRefusesWhatIsNotARegularFileAtOnce) {
  fs::create_directories(dir_);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_directory(dir_ / "folder");
  ASSERT_TRUE(write_atomic(dir_ / "plain", "12345678"));
  struct Case {
    const char* name;
    std::size_t limit;
    int code;          // the errno kept, 0 for a refusal of our own
    const char* text;  // a part of the error text
    bool missing = false;
  };
  const Case cases[] = {
      {"fifo", SIZE_MAX, 0, "not a regular file"},
      {"zero", SIZE_MAX, 0, "not a regular file"},
      {"folder", SIZE_MAX, EISDIR, "directory"},
      {"plain", 7, 0, "larger than 7 bytes"},
      {"absent", SIZE_MAX, ENOENT, "No such file", true},
      {"plain/below", SIZE_MAX, ENOTDIR, "Not a directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    auto exit_code = quorbel::testing::run_bounded([&] {
      auto read = read_file(path, c.limit);
      if (read) return 1;
      if (read.error().code != c.code || read.error().missing() != c.missing) return 2;
      if (read.error().text.find(c.text) == std::string::npos) return 3;
      return 0;
    });
    // Nothing: still reading at the time limit.
    EXPECT_EQ(exit_code, std::optional<int>(0));
  }
  EXPECT_EQ(*read_file(dir_ / "plain", 8), "12345678");
  // The open leaves the FIFO as it was, for a writer of the user's to use.
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
}
