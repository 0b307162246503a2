#include "support/fake_evdev.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace quorbel::testing {

static_assert(sizeof(evdev::InputEvent) == 8);

struct FakeEvdev::Node {
  Spec spec;
  std::optional<std::string> open_error;
  std::optional<std::string> grab_error;
  std::optional<std::string> read_error;
  int read_fd = -1;   // of the open device, -1 when none is open
  int write_fd = -1;  // the test's end of that device's pipe
  int opens = 0;
  int grab_calls = 0;
  bool grabbed = false;
};

struct FakeEvdev::State {
  mutable std::mutex mutex;
  std::map<std::string, Node> nodes;

  template <typename F>
  auto with(const std::string& path, F f) const {
    std::lock_guard lock(mutex);
    return f(const_cast<Node&>(nodes.at(path)));
  }
};

namespace {

class FakeDevice final : public evdev::Device {
 public:
  FakeDevice(std::shared_ptr<FakeEvdev::State> state, std::string path, evdev::DeviceInfo info, int fd)
      : state_(std::move(state)), path_(std::move(path)), info_(std::move(info)), fd_(fd) {}
  ~FakeDevice() override {
    std::lock_guard lock(state_->mutex);
    auto& node = state_->nodes.at(path_);
    if (node.read_fd == fd_) {
      node.read_fd = -1;
      if (node.write_fd >= 0) ::close(node.write_fd);
      node.write_fd = -1;
      node.grabbed = false;
    }
    ::close(fd_);
  }

  const evdev::DeviceInfo& info() const override { return info_; }
  int fd() const override { return fd_; }

  std::expected<evdev::AbsInfo, std::string> abs_info(std::uint16_t axis) override {
    std::lock_guard lock(state_->mutex);
    const auto& spec = state_->nodes.at(path_).spec;
    if (spec.abs_query_fails) return std::unexpected(std::string("Invalid argument"));
    auto it = spec.abs.find(axis);
    if (it == spec.abs.end()) return std::unexpected(std::string("Invalid argument"));
    return it->second;
  }

  std::expected<void, std::string> grab(bool on) override {
    std::lock_guard lock(state_->mutex);
    auto& node = state_->nodes.at(path_);
    ++node.grab_calls;
    if (on && node.grab_error) return std::unexpected(*node.grab_error);
    node.grabbed = on;
    return {};
  }

  std::expected<std::size_t, std::string> read(std::span<evdev::InputEvent> out) override {
    {
      std::lock_guard lock(state_->mutex);
      auto& node = state_->nodes.at(path_);
      if (node.read_error) {
        auto error = std::move(*node.read_error);
        node.read_error.reset();
        return std::unexpected(error);
      }
    }
    ssize_t got = ::read(fd_, out.data(), out.size() * sizeof(evdev::InputEvent));
    if (got < 0) {
      if (errno == EAGAIN) return 0;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (got == 0) return std::unexpected(std::string("end of file"));
    return static_cast<std::size_t>(got) / sizeof(evdev::InputEvent);
  }

 private:
  std::shared_ptr<FakeEvdev::State> state_;
  std::string path_;
  evdev::DeviceInfo info_;
  int fd_;
};

template <std::size_t N>
void set_bits(std::bitset<N>& bits, const std::vector<std::uint16_t>& codes) {
  for (auto c : codes) bits.set(c);
}

}  // namespace

FakeEvdev::Spec FakeEvdev::keyboard(std::string name) {
  Spec spec{std::move(name), {}, {}, {}, false};
  for (std::uint16_t k = 1; k <= 88; ++k) spec.keys.push_back(k);
  return spec;
}

FakeEvdev::Spec FakeEvdev::mouse(std::string name, bool hi_res) {
  Spec spec{std::move(name), {272, 273, 274}, {REL_X, REL_Y, REL_WHEEL}, {}, false};
  if (hi_res) spec.rel.push_back(REL_WHEEL_HI_RES);
  return spec;
}

FakeEvdev::Spec FakeEvdev::touchpad(std::string name, std::int32_t x_max, std::int32_t y_max, std::int32_t res_x,
                                    std::int32_t res_y) {
  Spec spec{std::move(name), {272, 325, 330, 333, 334}, {}, {}, false};
  spec.abs[ABS_X] = evdev::AbsInfo{0, 0, x_max, 0, 0, res_x};
  spec.abs[ABS_Y] = evdev::AbsInfo{0, 0, y_max, 0, 0, res_y};
  return spec;
}

FakeEvdev::FakeEvdev() : dir_("quorbel-evdev"), state_(std::make_shared<State>()) {
  std::filesystem::create_directories(dir_.path() / "input");
}

FakeEvdev::~FakeEvdev() {
  std::lock_guard lock(state_->mutex);
  for (auto& [path, node] : state_->nodes) {
    if (node.write_fd >= 0) ::close(node.write_fd);
    node.write_fd = -1;
  }
}

evdev::Source FakeEvdev::source(std::shared_ptr<const support::Clock> clock) const {
  evdev::Source source;
  source.dev = dir_.path();
  source.clock = std::move(clock);
  source.open = [state = state_](const std::filesystem::path& p) -> std::expected<std::unique_ptr<evdev::Device>, std::string> {
    const std::string path = p.string();
    std::lock_guard lock(state->mutex);
    auto it = state->nodes.find(path);
    if (it == state->nodes.end() || !std::filesystem::exists(p)) {
      return std::unexpected(std::string("No such file or directory"));
    }
    auto& node = it->second;
    if (node.open_error) return std::unexpected(*node.open_error);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (node.write_fd >= 0) ::close(node.write_fd);
    node.read_fd = fds[0];
    node.write_fd = fds[1];
    node.grabbed = false;
    ++node.opens;
    evdev::DeviceInfo info;
    info.name = node.spec.name;
    set_bits(info.keys, node.spec.keys);
    set_bits(info.rel, node.spec.rel);
    for (const auto& [axis, record] : node.spec.abs) info.abs.set(axis);
    return std::make_unique<FakeDevice>(state, path, std::move(info), fds[0]);
  };
  return source;
}

std::string FakeEvdev::add(int number, Spec spec) {
  const auto path = (dir_.path() / "input" / ("event" + std::to_string(number))).string();
  std::ofstream(path).put('\0');
  std::lock_guard lock(state_->mutex);
  state_->nodes[path].spec = std::move(spec);
  return path;
}

void FakeEvdev::unplug(const std::string& path) {
  std::filesystem::remove(path);
  std::lock_guard lock(state_->mutex);
  auto& node = state_->nodes.at(path);
  if (node.write_fd >= 0) ::close(node.write_fd);
  node.write_fd = -1;
}

void FakeEvdev::fail_opens(const std::string& path, std::optional<std::string> error) {
  state_->with(path, [&](Node& n) { n.open_error = std::move(error); });
}

void FakeEvdev::fail_grabs(const std::string& path, std::optional<std::string> error) {
  state_->with(path, [&](Node& n) { n.grab_error = std::move(error); });
}

void FakeEvdev::fail_next_read(const std::string& path, std::string error) {
  state_->with(path, [&](Node& n) {
    n.read_error = std::move(error);
    // Something to read, so that the capture thread reads.
    if (n.write_fd >= 0) {
      evdev::InputEvent e{};
      (void)::write(n.write_fd, &e, sizeof e);
    }
  });
}

void FakeEvdev::raise_pollerr(const std::string& path) {
  state_->with(path, [&](Node& n) {
    if (n.read_fd < 0) return;
    // The descriptor number becomes the write end of a pipe without a reader, which polls
    // as POLLERR; the device keeps its number and closes it as usual.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::close(fds[0]);
    ::dup3(fds[1], n.read_fd, O_CLOEXEC);
    ::close(fds[1]);
  });
}

bool FakeEvdev::send(const std::string& path, const std::vector<evdev::InputEvent>& events) {
  return state_->with(path, [&](Node& n) {
    if (n.write_fd < 0) return false;
    const auto bytes = events.size() * sizeof(evdev::InputEvent);
    return ::write(n.write_fd, events.data(), bytes) == static_cast<ssize_t>(bytes);
  });
}

int FakeEvdev::opens(const std::string& path) const {
  return state_->with(path, [](Node& n) { return n.opens; });
}
bool FakeEvdev::is_open(const std::string& path) const {
  return state_->with(path, [](Node& n) { return n.read_fd >= 0; });
}
bool FakeEvdev::grabbed(const std::string& path) const {
  return state_->with(path, [](Node& n) { return n.grabbed; });
}
int FakeEvdev::grab_calls(const std::string& path) const {
  return state_->with(path, [](Node& n) { return n.grab_calls; });
}

namespace {
template <typename F>
bool wait_for(F done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
}  // namespace

bool FakeEvdev::wait_opens(const std::string& path, int count, std::chrono::milliseconds timeout) const {
  return wait_for([&] { return opens(path) >= count; }, timeout);
}
bool FakeEvdev::wait_grabbed(const std::string& path, bool value, std::chrono::milliseconds timeout) const {
  return wait_for([&] { return grabbed(path) == value; }, timeout);
}

}  // namespace quorbel::testing
