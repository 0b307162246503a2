#pragma once
// The receiving side of audio streaming: named receiver endpoints that senders on other
// devices address, one network front for all of them (the handshake listener on TCP 45680
// and one UDP socket on 45678 read by one demultiplexer), the admitted inbound sessions
// with their jitter buffers, and one mixer with its own playback thread per output device
// in use.
//
// The hub's operations are called one at a time by its owner (under the owner's mutex) on
// the caller's thread; the hub's own threads never take that mutex. What those threads
// share lives in the tables below, each behind a mutex of its own.
//
// Lock order: two of the hub's locks are held at once only with `sessions` first, paired
// with `active_ids` or `streams_in_use` (session admission), with `routes` (a mixer
// collecting its sources) or with one session's jitter buffer (the demultiplexer filing a
// packet, a status query reading latency). The hub's operations take the tables one at a
// time. A mixer locks jitter buffers only after releasing `sessions`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/io/playback_stream.hpp"
#include "audio/link/crypto.hpp"
#include "audio/link/handshake_listener.hpp"
#include "audio/receiver/receiver_config.hpp"
#include "audio/receiver/receiver_playback.hpp"
#include "audio/receiver/receiver_tables.hpp"
#include "discovery/discovery.hpp"
#include "support/guarded.hpp"

namespace quorbel::audio {

inline constexpr int UDP_RECEIVE_BUFFER_BYTES = 1048576;
inline constexpr std::chrono::milliseconds DEMUX_READ_TIMEOUT{20};
// How long the demultiplexer waits before it retries a receive that failed twice running.
inline constexpr std::chrono::milliseconds DEMUX_ERROR_PAUSE{100};
// How long the hub waits for a new playback thread to report, and for a stopping one to
// end, before it gives up on a sound server that does not answer.
inline constexpr std::chrono::milliseconds PLAYBACK_START_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds PLAYBACK_STOP_TIMEOUT{3000};

struct Endpoint {
  ReceiverEndpointConfig config;
  bool running = false;
};

// The mixer key of an output device id: "default" for none, "" or "default", else the id.
std::string mixer_key_for(const std::optional<std::string>& output_device_id);

// The IP address of a peer "address:port" text, or the whole text when it is not one.
std::string peer_ip_of(const std::string& peer);

// The state the intake threads share with the hub.
struct IntakeShared {
  std::shared_ptr<SessionTable> sessions;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<EndpointIdSet> active_ids;
  std::shared_ptr<StreamIdSet> streams_in_use;
};

// Admits or turns away a session agreed by the handshake listener; runs on its threads.
SessionCallback make_session_callback(IntakeShared shared);

// The demultiplexer body: reads the socket until running is cleared.
void run_demultiplexer(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<SessionTable> sessions,
                       std::shared_ptr<std::atomic<std::uint64_t>> packets, support::net::UdpSocket socket);

class ReceiverHub {
 public:
  // Plays through devices (the program gives the sound server's, tests a fake one); the
  // outputs' queue rule reads queue_clock.
  ReceiverHub(discovery::AdvertisedReceiversCell advertised, PlaybackDevices devices,
              std::shared_ptr<const support::Clock> queue_clock = support::steady_clock());
  ~ReceiverHub();
  ReceiverHub(const ReceiverHub&) = delete;
  ReceiverHub& operator=(const ReceiverHub&) = delete;

  ReceiverEndpointInfo add(std::optional<std::string> output_device_id);
  std::expected<ReceiverEndpointInfo, std::string> update(ReceiverEndpointConfig config);
  std::expected<void, std::string> remove(const std::string& id);
  void replace_configs(std::vector<ReceiverEndpointConfig> configs);
  std::expected<void, std::string> start_endpoint(const std::string& id);
  std::expected<void, std::string> stop_endpoint(const std::string& id);
  void stop_all();

  // Status (read-only; each query takes `sessions` on its own).
  ReceiverEndpointInfo info_for(const Endpoint& endpoint) const;
  std::size_t inbound_count() const;
  std::size_t inbound_count_for(const std::string& id) const;
  std::vector<InboundStreamInfo> inbound_streams_for(const std::string& id) const;
  // The delay the endpoint's playing streams see: the largest jitter target of its
  // playing sessions plus its output's playback queue as it is now; 0 when none plays.
  std::uint32_t latency_ms_for(const std::string& id) const;
  // The two parts of it: the largest jitter target (0 when none plays), and the queue its
  // output keeps on the sound server (0 when the endpoint has no running output).
  std::uint32_t jitter_ms_for(const std::string& id) const;
  std::uint32_t playback_queue_ms_for(const std::string& id) const;
  // Underruns the endpoint's output has counted while playing since it started.
  std::uint64_t playback_underruns_for(const std::string& id) const;
  // Every endpoint's info in order, as the stream-information reply lists them.
  std::vector<ReceiverEndpointInfo> list() const;

  const std::vector<Endpoint>& endpoints() const { return endpoints_; }
  bool any_running() const;
  bool is_up() const { return running_->load(); }
  std::uint32_t jitter_target_ms() const { return jitter_target_ms_->load(); }
  std::uint64_t packets() const { return packets_->load(); }

  // The shared tables, for the tests of the intake threads.
  const std::shared_ptr<SessionTable>& sessions() const { return sessions_; }
  const std::shared_ptr<StreamIdSet>& streams_in_use() const { return streams_in_use_; }
  const std::shared_ptr<EndpointIdSet>& active_ids() const { return active_ids_; }
  const std::shared_ptr<RouteTable>& routes() const { return routes_; }
  std::size_t mixer_count() const { return mixers_.size(); }

 private:
  struct MixerHandle {
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
    std::shared_future<void> finished;
    unsigned users = 0;
    // Cleared when the playback thread died of a failure; its endpoints no longer play.
    std::shared_ptr<std::atomic<bool>> alive;
    // What the playback thread says of its queue.
    PlaybackQueueReport queue;
  };
  const MixerHandle* mixer_of(const std::string& id) const;

  Endpoint* find(const std::string& id);
  // True while a running endpoint really plays: the hub's threads and its mixer are alive.
  bool live(const Endpoint& endpoint) const;
  // Stops the endpoints whose hub or mixer thread died, so that they can start afresh.
  void reap_failed();
  std::expected<void, std::string> ensure_hub();
  std::expected<void, std::string> start_pulse_mixer(const std::string& key, const ReceiverEndpointConfig& config);
  void stop_mixer(const std::string& key);
  void stop_hub();
  void refresh_advertisement();
  static void join_bounded(std::thread& thread, const std::shared_future<void>& finished,
                           std::chrono::milliseconds limit, const char* what);

  std::vector<Endpoint> endpoints_;
  std::map<std::string, MixerHandle> mixers_;
  std::shared_ptr<RouteTable> routes_ = std::make_shared<RouteTable>();
  std::shared_ptr<EndpointIdSet> active_ids_ = std::make_shared<EndpointIdSet>();
  discovery::AdvertisedReceiversCell advertised_;
  std::shared_ptr<SessionTable> sessions_ = std::make_shared<SessionTable>();
  std::shared_ptr<StreamIdSet> streams_in_use_ = std::make_shared<StreamIdSet>();
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> packets_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> jitter_target_ms_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::optional<std::thread> demux_thread_;
  std::optional<std::thread> listener_thread_;
  PlaybackDevices devices_;
  std::shared_ptr<const support::Clock> queue_clock_;
};

}  // namespace quorbel::audio
