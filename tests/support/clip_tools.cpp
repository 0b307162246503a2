#include "clip_tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "input/clipboard/sync.hpp"

namespace quorbel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Forks and execs argv with extra "NAME=value" entries in the environment (everything
// the child needs is built before the fork).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd, int out_fd) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& o) {
      return o.substr(0, o.find('=')) == name;
    });
    if (!replaced) entries.emplace_back(entry);
  }
  entries.insert(entries.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = open("/dev/null", O_RDWR);
  dup2(in_fd >= 0 ? in_fd : null, 0);
  dup2(out_fd >= 0 ? out_fd : null, 1);
  dup2(null, 2);
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execvpe(args[0], args.data(), envp.data());
  _exit(127);
}

// Waits for pid with a bound; kills it when the bound passes.
std::expected<int, std::string> wait_bounded(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::unexpected(std::string("timed out"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path dir(std::string(rest.substr(0, colon)));
    if (access((dir / name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

std::expected<void, std::string> copy_with(const std::vector<std::string>& argv, const std::string& input,
                                           const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  pid_t pid = spawn(argv, env, in[0], -1);
  close(in[0]);
  auto deadline = Clock::now() + timeout;
  std::size_t at = 0;
  while (at < input.size()) {
    ssize_t n = write(in[1], input.data() + at, input.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  close(in[1]);
  auto status = wait_bounded(pid, deadline);
  if (!status) return std::unexpected(fmt::format("{} {}", argv[0], status.error()));
  if (*status != 0) return std::unexpected(fmt::format("{} exited with {}", argv[0], *status));
  return {};
}

std::expected<std::string, std::string> paste_with(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& env,
                                                   std::chrono::milliseconds timeout) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  pid_t pid = spawn(argv, env, -1, out[1]);
  close(out[1]);
  auto deadline = Clock::now() + timeout;
  std::string text;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  auto status = wait_bounded(pid, deadline);
  if (!status) return std::unexpected(fmt::format("{} {}", argv[0], status.error()));
  if (*status != 0) return std::unexpected(fmt::format("{} exited with {}", argv[0], *status));
  return text;
}

std::expected<Started, std::string> start_reading(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  pid_t pid = spawn(argv, env, -1, out[1]);
  close(out[1]);
  return Started{pid, out[0]};
}

std::expected<void, std::string> paste_cut_short(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env) {
  auto started = start_reading(argv, env);
  if (!started) return std::unexpected(started.error());
  char buffer[4096];
  const ssize_t n = read(started->read_fd, buffer, sizeof buffer);
  kill(started->pid, SIGKILL);
  waitpid(started->pid, nullptr, 0);
  close(started->read_fd);
  if (n <= 0) return std::unexpected(argv.front() + " gave nothing before it was cut short");
  return {};
}

input::clipboard::RgbaImage noise_image(std::uint32_t width, std::uint32_t height, unsigned seed) {
  input::clipboard::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(random());
  }
  return image;
}

std::optional<input::clipboard::RgbaImage> decode_png(const std::string& png) {
  auto image = input::clipboard::decode_image(
      std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()), input::clipboard::ImageFormat::Png);
  if (!image) return std::nullopt;
  return *image;
}

TimedRead read_stopped_after(input::clipboard::SystemClipboard& cb, std::chrono::milliseconds stop_after) {
  std::atomic<bool> stop{false};
  cb.set_stop_check([&] { return stop.load(); });
  std::thread stopper([&] {
    std::this_thread::sleep_for(stop_after);
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  TimedRead out{cb.text(), {}};
  out.took = std::chrono::steady_clock::now() - started;
  stopper.join();
  cb.set_stop_check({});
  return out;
}

std::expected<SwitchedOff, std::string> switch_off_during_read(input::clipboard::ClipboardBackendFactory factory,
                                                               const std::function<void()>& copy,
                                                               const std::function<bool()>& reading) {
  namespace clipboard = input::clipboard;
  auto sync = std::make_shared<clipboard::ClipboardSync>(std::move(factory));
  std::atomic<int> chunks{0};
  sync->add_peer("target:a", [&](const clipboard::ClipboardChunk&) {
    ++chunks;
    return true;
  });
  sync->set_enabled(true);
  if (!eventually([&] { return sync->running(); })) return std::unexpected(std::string("the worker did not start"));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // its first look, at an empty clipboard
  copy();
  if (!eventually(reading, std::chrono::seconds(5))) {
    sync->set_enabled(false);
    return std::unexpected(std::string("the worker never read"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  sync->set_enabled(false);
  SwitchedOff out;
  out.took = std::chrono::steady_clock::now() - started;
  out.running = sync->running();
  out.chunks = chunks.load();
  return out;
}

}  // namespace quorbel::testing
