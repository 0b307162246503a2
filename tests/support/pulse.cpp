#include "support/pulse.hpp"

#include <fcntl.h>
#include <sched.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>

namespace quorbel::testing {

namespace {

constexpr int RATE = 48000;
constexpr std::size_t BLOCK_FRAMES = 480;

bool program_exists(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string read_tail(const std::string& path, std::size_t max) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  return text.size() > max ? text.substr(text.size() - max) : text;
}

std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

bool socket_accepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

pa_sample_spec float_spec(int channels) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = RATE;
  spec.channels = static_cast<std::uint8_t>(channels);
  return spec;
}

}  // namespace

std::expected<std::string, std::string> run_capture_output(const std::vector<std::string>& argv) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(std::string("pipe failed"));
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(std::string("fork failed"));
  }
  // Drain both pipes without letting one fill up while we wait on the other.
  std::string out;
  std::string err;
  char buf[4096];
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    fd_set set;
    FD_ZERO(&set);
    if (out_open) FD_SET(out_pipe[0], &set);
    if (err_open) FD_SET(err_pipe[0], &set);
    int top = std::max(out_open ? out_pipe[0] : -1, err_open ? err_pipe[0] : -1);
    if (::select(top + 1, &set, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_open && FD_ISSET(out_pipe[0], &set)) {
      ssize_t n = ::read(out_pipe[0], buf, sizeof(buf));
      if (n <= 0) out_open = false; else out.append(buf, static_cast<std::size_t>(n));
    }
    if (err_open && FD_ISSET(err_pipe[0], &set)) {
      ssize_t n = ::read(err_pipe[0], buf, sizeof(buf));
      if (n <= 0) err_open = false; else err.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string what = argv.empty() ? std::string("command") : argv[0];
    return std::unexpected(what + " failed (status " +
                           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "): " + err);
  }
  return out;
}

std::optional<std::string> PulseServer::missing() {
  if (!program_exists("pulseaudio")) return std::string("pulseaudio is not installed");
  if (!program_exists("pactl")) return std::string("pactl (pulseaudio-utils) is not installed");
  return std::nullopt;
}

std::expected<std::unique_ptr<PulseServer>, std::string> PulseServer::start(Scheduling scheduling) {
  if (auto why = missing()) return std::unexpected(*why);
  std::string templ = "/tmp/quorbel-pulse-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(std::string("mkdtemp failed"));
  std::unique_ptr<PulseServer> server(new PulseServer());
  server->dir_ = templ;
  server->scheduling_ = scheduling;
  std::filesystem::create_directories(server->dir_ + "/run");
  std::filesystem::create_directories(server->dir_ + "/home");
  ::chmod((server->dir_ + "/run").c_str(), 0700);
  server->socket_ = server->dir_ + "/run/native";
  server->address_ = "unix:" + server->socket_;
  server->log_ = server->dir_ + "/pulseaudio.log";
  {
    // Clients must never start a server of their own when ours is down (kill tests).
    std::ofstream conf(server->dir_ + "/client.conf");
    conf << "autospawn = no\n";
  }
  server->old_server_ = getenv_opt("PULSE_SERVER");
  server->old_client_config_ = getenv_opt("PULSE_CLIENTCONFIG");
  ::setenv("PULSE_SERVER", server->address_.c_str(), 1);
  ::setenv("PULSE_CLIENTCONFIG", (server->dir_ + "/client.conf").c_str(), 1);
  if (auto launched = server->launch(); !launched) return std::unexpected(launched.error());
  return server;
}

bool PulseServer::real_time() const {
  if (pid_ <= 0) return false;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
    // The daemon asks for its policy to be reset in children, which the answer carries.
    const int policy = ::sched_getscheduler(static_cast<pid_t>(std::atoi(task.path().filename().c_str()))) &
                       ~SCHED_RESET_ON_FORK;
    if (policy == SCHED_RR || policy == SCHED_FIFO) return true;
  }
  return false;
}

std::expected<void, std::string> PulseServer::launch() {
  std::vector<std::string> argv = {
      "pulseaudio",
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--disallow-exit",
      "--use-pid-file=false",
      "--system=false",
      scheduling_ == Scheduling::Desktop ? "--realtime=yes" : "--realtime=no",
      scheduling_ == Scheduling::Desktop ? "--high-priority=yes" : "--high-priority=no",
      "--log-target=stderr",
      "-L",
      "module-native-protocol-unix auth-anonymous=1 socket=" + socket_,
  };
  ::unlink(socket_.c_str());
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The daemon must not outlive a test program that crashed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    ::setenv("HOME", (dir_ + "/home").c_str(), 1);
    ::unsetenv("PULSE_SERVER");
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return std::unexpected(std::string("fork failed"));
  pid_ = pid;
  frozen_ = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return std::unexpected("pulseaudio exited at start-up: " + read_tail(log_, 2000));
    }
    if (socket_accepts(socket_) && pactl({"info"})) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill();
  return std::unexpected("pulseaudio did not come up: " + read_tail(log_, 2000));
}

PulseServer::~PulseServer() {
  kill();
  restore_env("PULSE_SERVER", old_server_);
  restore_env("PULSE_CLIENTCONFIG", old_client_config_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::expected<std::string, std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl", "--server=" + address_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_capture_output(argv);
}

std::expected<std::uint32_t, std::string> PulseServer::load_module(const std::string& module,
                                                                   const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"load-module", module};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = pactl(argv);
  if (!out) return std::unexpected(out.error());
  try {
    return static_cast<std::uint32_t>(std::stoul(*out));
  } catch (const std::exception&) {
    return std::unexpected("unexpected output of pactl load-module: " + *out);
  }
}

std::expected<void, std::string> PulseServer::unload_module(std::uint32_t index) const {
  auto out = pactl({"unload-module", std::to_string(index)});
  if (!out) return std::unexpected(out.error());
  return {};
}

std::expected<std::uint32_t, std::string> PulseServer::load_null_sink(const std::string& name, int channels,
                                                                      const std::string& description) const {
  std::vector<std::string> args = {"sink_name=" + name, "format=float32le", "rate=48000",
                                   "channels=" + std::to_string(channels)};
  if (!description.empty()) {
    args.push_back(description_arg("sink_properties", description));
  }
  return load_module("module-null-sink", args);
}

std::string PulseServer::description_arg(const std::string& key, const std::string& description) {
  // The module argument is quoted as a whole and the property value inside it again, so
  // both the argument parser and the property-list parser keep the spaces.
  return key + "='device.description=\"" + description + "\"'";
}

void PulseServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  if (frozen_) ::kill(pid_, SIGCONT);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  frozen_ = false;
}

std::expected<void, std::string> PulseServer::restart() {
  kill();
  return launch();
}

void PulseServer::freeze() {
  if (pid_ <= 0 || frozen_) return;
  ::kill(pid_, SIGSTOP);
  frozen_ = true;
}

void PulseServer::thaw() {
  if (pid_ <= 0 || !frozen_) return;
  ::kill(pid_, SIGCONT);
  frozen_ = false;
}

SignalSource sine(float frequency, float amplitude, int channels) {
  return [=](std::span<float> block, std::uint64_t first_frame) {
    std::size_t frames = block.size() / static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < frames; ++i) {
      double t = static_cast<double>(first_frame + i) / RATE;
      auto v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * t));
      for (int c = 0; c < channels; ++c) block[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
    }
  };
}

SignalSource stereo_sines(float left_hz, float right_hz, float amplitude) {
  return [=](std::span<float> block, std::uint64_t first_frame) {
    std::size_t frames = block.size() / 2;
    for (std::size_t i = 0; i < frames; ++i) {
      double t = static_cast<double>(first_frame + i) / RATE;
      block[2 * i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * left_hz * t));
      block[2 * i + 1] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * right_hz * t));
    }
  };
}

SignalPlayer::SignalPlayer(const std::string& sink, int channels, SignalSource source) {
  pa_sample_spec spec = float_spec(channels);
  // A short target buffer so that what is played reaches the monitor soon.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(BLOCK_FRAMES * 4 * static_cast<std::size_t>(channels) * 4);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "quorbel-test", PA_STREAM_PLAYBACK, sink.c_str(), "test-signal",
                                    &spec, nullptr, &attr, &error);
  if (stream == nullptr) {
    failure_ = std::string("cannot open playback stream: ") + pa_strerror(error);
    return;
  }
  thread_ = std::thread([this, stream, channels, source = std::move(source)] {
    std::vector<float> block(BLOCK_FRAMES * static_cast<std::size_t>(channels));
    std::uint64_t frame = 0;
    while (!stop_.load()) {
      source(block, frame);
      int err = 0;
      if (pa_simple_write(stream, block.data(), block.size() * sizeof(float), &err) < 0) break;
      frame += BLOCK_FRAMES;
      frames_.store(frame);
    }
    pa_simple_free(stream);
  });
}

SignalPlayer::~SignalPlayer() { stop(); }

void SignalPlayer::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::expected<std::vector<float>, std::string> record_frames(const std::string& source, int channels,
                                                             std::size_t frames) {
  pa_sample_spec spec = float_spec(channels);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(BLOCK_FRAMES * 4 * static_cast<std::size_t>(channels));
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "quorbel-test", PA_STREAM_RECORD, source.c_str(), "test-record",
                                    &spec, nullptr, &attr, &error);
  if (stream == nullptr) return std::unexpected(std::string("cannot open record stream: ") + pa_strerror(error));
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  int rc = pa_simple_read(stream, out.data(), out.size() * sizeof(float), &error);
  pa_simple_free(stream);
  if (rc < 0) return std::unexpected(std::string("record failed: ") + pa_strerror(error));
  return out;
}

std::vector<float> channel_of(std::span<const float> interleaved, int channels, int channel) {
  std::vector<float> out;
  auto c = static_cast<std::size_t>(channels);
  out.reserve(interleaved.size() / c);
  for (std::size_t i = static_cast<std::size_t>(channel); i < interleaved.size(); i += c) out.push_back(interleaved[i]);
  return out;
}

double tone_amplitude(std::span<const float> mono, double frequency) {
  if (mono.empty()) return 0.0;
  double w = 2.0 * std::numbers::pi * frequency / RATE;
  double coeff = 2.0 * std::cos(w);
  double s1 = 0.0;
  double s2 = 0.0;
  for (float x : mono) {
    double s = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(mono.size());
}

double rms(std::span<const float> mono) {
  if (mono.empty()) return 0.0;
  double sum = 0.0;
  for (float x : mono) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(mono.size()));
}

}  // namespace quorbel::testing
