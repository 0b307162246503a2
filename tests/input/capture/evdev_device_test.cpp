// The real device layer on this machine, which has no event devices but can make a FIFO:
// opening a node that is not an event device fails at once, and a scan with the real
// opener skips it without hanging.

#include "input/capture/evdev_device.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/temp_dir.hpp"
#include "input/capture/evdev.hpp"

namespace quorbel::input::capture::evdev {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;

TEST(EvdevRealLayer, AFifoNamedEvent0IsSkippedWithoutHanging) {
  testing::TempDir dev;
  std::filesystem::create_directories(dev / "input");
  const auto fifo = dev / "input" / "event0";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dev / "input" / "event1").put('x');  // a regular file

  auto opened = open_device(fifo);
  ASSERT_FALSE(opened) << "a FIFO is not an event device";
  EXPECT_EQ(opened.error(), "Inappropriate ioctl for device");

  CapturedLog log;
  Source source;
  source.dev = dev.path();
  const auto started = std::chrono::steady_clock::now();
  auto table = scan({}, source);  // with the real opener
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(log.count("[INPUT] Skipping " + fifo.string() + ": "), 1u);
}

}  // namespace
}  // namespace quorbel::input::capture::evdev
