#include "wev.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <functional>

#include "clip_tools.hpp"

namespace quorbel::testing {
namespace {

// The text after `key` up to the next separator.
std::optional<std::string> field(std::string_view line, std::string_view key, std::string_view stops = ";,) ") {
  const auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + key.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const auto end = rest.find_first_of(stops);
  return std::string(rest.substr(0, end));
}

bool polled(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

std::optional<std::string> WevWindow::missing() {
  if (!have_program("wev")) return "wev is not installed";
  if (!have_program("stdbuf")) return "stdbuf (coreutils) is not installed";
  return std::nullopt;
}

std::expected<std::unique_ptr<WevWindow>, std::string> WevWindow::start(const std::string& wayland_socket) {
  auto window = std::unique_ptr<WevWindow>(new WevWindow());
  // Line-buffered, so every event is readable as soon as wev has it.
  auto started = start_reading({"stdbuf", "-oL", "wev"}, {"WAYLAND_DISPLAY=" + wayland_socket});
  if (!started) return std::unexpected("can't start wev: " + started.error());
  window->pid_ = started->pid;
  window->fd_ = started->read_fd;
  window->reader_ = std::thread([w = window.get()] { w->read_loop(); });
  return window;
}

WevWindow::~WevWindow() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
}

void WevWindow::read_loop() {
  std::string partial;
  std::optional<std::string> pending_key;
  char buf[4096];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 200) < 0) return;
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return;
    partial.append(buf, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    output_.append(buf, static_cast<std::size_t>(n));
    for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
      const std::string line = partial.substr(0, end);
      partial.erase(0, end + 1);
      if (line.find("wl_keyboard] enter") != std::string::npos) keyboard_focus_ = true;
      // wev asks for a pointer each time the seat reports one, so the same events can come
      // on two pointer objects: only the first one's count.
      if (line.find("wl_pointer]") != std::string::npos) {
        const std::string object = line.substr(0, line.find(':'));
        if (pointer_object_.empty()) pointer_object_ = object;
        if (object != pointer_object_) continue;
      }
      if (line.find("wl_pointer] enter") != std::string::npos) pointer_focus_ = true;
      if (auto event = parse(line, pending_key)) events_.push_back(*event);
    }
  }
}

std::optional<std::string> WevWindow::parse(std::string_view line, std::optional<std::string>& pending_key) {
  if (line.find("wl_keyboard] key:") != std::string_view::npos) {
    const bool pressed = line.find("(pressed)") != std::string_view::npos;
    pending_key = pressed ? "pressed" : "released";
    return std::nullopt;
  }
  if (pending_key && line.find("sym:") != std::string_view::npos) {
    auto sym = field(line, "sym:", " ");
    std::string state = *std::exchange(pending_key, std::nullopt);
    return "key " + sym.value_or("?") + " " + state;
  }
  if (line.find("wl_pointer] button:") != std::string_view::npos) {
    auto code = field(line, "; button:");
    const bool pressed = line.find("(pressed)") != std::string_view::npos;
    return "button " + code.value_or("?") + (pressed ? " pressed" : " released");
  }
  if (line.find("wl_pointer] motion:") != std::string_view::npos) return std::string("motion");
  // wev labels the discrete-steps line oddly; what counts is its steps.
  if (line.find("wl_pointer] axis") != std::string_view::npos && line.find("discrete:") != std::string_view::npos) {
    return "axis " + field(line, " axis:").value_or("?") + " " + field(line, "discrete:").value_or("?");
  }
  return std::nullopt;
}

bool WevWindow::wait_for_keyboard(std::chrono::milliseconds bound) {
  return polled(
      [&] {
        std::lock_guard lock(mutex_);
        return keyboard_focus_;
      },
      bound);
}

bool WevWindow::wait_for_pointer(std::chrono::milliseconds bound) {
  return polled(
      [&] {
        std::lock_guard lock(mutex_);
        return pointer_focus_;
      },
      bound);
}

std::vector<std::string> WevWindow::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

bool WevWindow::wait_for_events(std::size_t count, std::chrono::milliseconds bound) {
  return polled(
      [&] {
        std::lock_guard lock(mutex_);
        return events_.size() >= count;
      },
      bound);
}

bool WevWindow::wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::size_t seen = events().size();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(quiet);
    const std::size_t now = events().size();
    if (now == seen) return true;
    seen = now;
  }
  return false;
}

void WevWindow::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::string WevWindow::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

}  // namespace quorbel::testing
