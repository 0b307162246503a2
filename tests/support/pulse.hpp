#pragma once
// A private PulseAudio sound server for tests.
//
// `PulseServer::start` runs `pulseaudio -n --daemonize=no --exit-idle-time=-1` with only
// the native protocol loaded, on a socket in a private runtime directory (its own
// XDG_RUNTIME_DIR and HOME), so tests never touch a desktop's server and several test
// programs can run side by side. It works as root. While a server object lives, the
// process environment points every libpulse client at it (PULSE_SERVER, and a client
// configuration without autospawn), which includes the code under test and the `pactl`
// calls the fixture itself makes.
//
// Typical use:
//   if (auto why = PulseServer::missing()) GTEST_SKIP() << *why;
//   auto server = PulseServer::start();
//   ASSERT_TRUE(server) << server.error();
//   auto sink = (*server)->load_null_sink("tone", 2);
//   SignalPlayer player("tone", 2, sine(440.0f, 0.5f));
//   ... code under test records "tone.monitor" ...
//
// Null sinks are made at 48 kHz float32; their monitors ("<sink>.monitor") are the
// sources that capture what is played into them. `kill` and `restart` simulate a server
// that crashes and comes back (modules loaded before are gone after a restart); `freeze`
// and `thaw` stop the daemon without closing its socket, i.e. a server that accepts
// connections but never answers.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quorbel::testing {

// Runs a program (no shell) and returns what it wrote to standard output, or a text with
// its exit status and standard error when it failed.
std::expected<std::string, std::string> run_capture_output(const std::vector<std::string>& argv);

class PulseServer {
 public:
  // Why a private server cannot be had here (a program missing), nothing when it can.
  static std::optional<std::string> missing();
  // How the daemon's threads are scheduled. Plain keeps them at normal priority, so that
  // tests running side by side share the machine evenly. Desktop asks for what the
  // daemon does by default on a desktop: real-time scheduling for its device threads and
  // a raised priority for the rest (granted to root; otherwise the daemon goes on at
  // normal priority, as a desktop without the right does). Benchmarks of audio delay use
  // Desktop: at normal priority the server's own wake-ups arrive late often enough to
  // run a short playback queue dry, which a desktop's real-time server seldom does.
  enum class Scheduling { Plain, Desktop };
  // Starts a server and points the process environment at it. Fails when the daemon does
  // not come up within a few seconds (the text holds the end of its log).
  static std::expected<std::unique_ptr<PulseServer>, std::string> start(Scheduling scheduling = Scheduling::Plain);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:<socket path>", the value PULSE_SERVER holds.
  const std::string& address() const { return address_; }
  bool running() const { return pid_ > 0; }
  // Whether one of the daemon's threads runs at real-time priority (its device threads
  // do when Desktop was asked for and granted; they exist once a sink is loaded).
  bool real_time() const;

  // `pactl` with these arguments against this server; its standard output.
  std::expected<std::string, std::string> pactl(const std::vector<std::string>& args) const;
  // `pactl load-module`; the module index.
  std::expected<std::uint32_t, std::string> load_module(const std::string& module,
                                                        const std::vector<std::string>& args) const;
  std::expected<void, std::string> unload_module(std::uint32_t index) const;
  // A null sink "name" of 48 kHz float32 with the given channel count and description
  // (the sink's description; its monitor's is "Monitor of <description>"). The module index.
  std::expected<std::uint32_t, std::string> load_null_sink(const std::string& name, int channels,
                                                           const std::string& description = "") const;

  // The module argument that sets a device description with spaces, e.g.
  // description_arg("source_properties", "Studio Mix") for module-remap-source.
  static std::string description_arg(const std::string& key, const std::string& description);

  // SIGKILL and reap the daemon; clients see the connection die.
  void kill();
  // Starts the daemon again on the same socket (after kill, or killing it first).
  std::expected<void, std::string> restart();
  // SIGSTOP / SIGCONT: the socket still accepts connections while frozen, nothing answers.
  void freeze();
  void thaw();

 private:
  PulseServer() = default;
  std::expected<void, std::string> launch();

  std::string dir_;
  std::string address_;
  Scheduling scheduling_ = Scheduling::Plain;
  std::string socket_;
  std::string log_;
  pid_t pid_ = -1;
  bool frozen_ = false;
  std::optional<std::string> old_server_;
  std::optional<std::string> old_client_config_;
};

// Produces the next block of interleaved samples; called with the block to fill and the
// index of its first frame since the start.
using SignalSource = std::function<void(std::span<float> block, std::uint64_t first_frame)>;

// A sine of the given frequency (Hz) and amplitude on every channel, at 48 kHz.
SignalSource sine(float frequency, float amplitude, int channels);
// A different sine on each channel (left, right).
SignalSource stereo_sines(float left_hz, float right_hz, float amplitude);

// Plays a signal into a sink (pa_simple playback, 48 kHz float32) on its own thread in
// 10 ms blocks until stopped, the object is destroyed or the server goes away.
class SignalPlayer {
 public:
  // Connects before returning; failure() tells why when it could not.
  SignalPlayer(const std::string& sink, int channels, SignalSource source);
  ~SignalPlayer();
  SignalPlayer(const SignalPlayer&) = delete;
  SignalPlayer& operator=(const SignalPlayer&) = delete;

  const std::optional<std::string>& failure() const { return failure_; }
  std::uint64_t frames_played() const { return frames_.load(); }
  void stop();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::optional<std::string> failure_;
  std::thread thread_;
};

// Records frames from a source (pa_simple record, 48 kHz float32, interleaved).
std::expected<std::vector<float>, std::string> record_frames(const std::string& source, int channels,
                                                             std::size_t frames);

// One channel of interleaved samples.
std::vector<float> channel_of(std::span<const float> interleaved, int channels, int channel);
// Amplitude of the component at frequency (Hz) of a 48 kHz signal (Goertzel): a sine of
// amplitude a gives about a.
double tone_amplitude(std::span<const float> mono, double frequency);
// Root mean square.
double rms(std::span<const float> mono);

}  // namespace quorbel::testing
