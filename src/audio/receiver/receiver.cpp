#include "audio/receiver/receiver.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "i18n/i18n.hpp"
#include "support/log.hpp"
#include "support/net/sockets.hpp"
#include "support/text/utf8.hpp"
#include "support/thread.hpp"

namespace quorbel::audio {

namespace {

const support::log::Logger& logger() {
  static const support::log::Logger instance = support::log::get("quorbel_lib::audio::receiver");
  return instance;
}

bool same_device(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// A thread body that marks when it has ended (also by an exception), so its owner can
// wait for it with a limit.
std::pair<std::function<void()>, std::shared_future<void>> with_finish_mark(std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  return {[body = std::move(body), done]() {
            struct Mark {
              std::promise<void>& done;
              ~Mark() { done.set_value(); }
            } mark{*done};
            body();
          },
          finished};
}

// The system caps what a socket may ask for without a word (net.core.rmem_max), so the
// size it really gave is read back and told.
void log_receive_buffer(int fd) {
  int given = 0;
  socklen_t len = sizeof given;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &given, &len) != 0) {
    logger()->debug("[RECEIVER] Could not read the UDP receive buffer size: {}", support::net::errno_text(errno));
    return;
  }
  // Linux reports twice what it counts against the request (the other half is its own
  // bookkeeping), so a granted request reads back at least as large as it was.
  if (given < UDP_RECEIVE_BUFFER_BYTES) {
    logger()->warn("[RECEIVER] UDP receive buffer is {} bytes, less than the {} asked for (system limit)", given,
                   UDP_RECEIVE_BUFFER_BYTES);
  } else {
    logger()->info("[RECEIVER] UDP receive buffer is {} bytes", given);
  }
}

}  // namespace

ReceiverHub::ReceiverHub(discovery::AdvertisedReceiversCell advertised, PlaybackDevices devices,
                         std::shared_ptr<const support::Clock> queue_clock)
    : advertised_(std::move(advertised)), devices_(std::move(devices)), queue_clock_(std::move(queue_clock)) {}

ReceiverHub::~ReceiverHub() { stop_all(); }

Endpoint* ReceiverHub::find(const std::string& id) {
  for (auto& endpoint : endpoints_) {
    if (endpoint.config.id == id) return &endpoint;
  }
  return nullptr;
}

bool ReceiverHub::live(const Endpoint& endpoint) const {
  if (!endpoint.running || !running_->load()) return false;
  auto mixer = mixers_.find(mixer_key_for(endpoint.config.output_device_id));
  return mixer != mixers_.end() && mixer->second.alive->load();
}

void ReceiverHub::reap_failed() {
  std::vector<std::string> ids;
  for (const auto& endpoint : endpoints_) {
    if (endpoint.running && !live(endpoint)) ids.push_back(endpoint.config.id);
  }
  for (const auto& id : ids) {
    logger()->info("[RECEIVER] Endpoint {} had stopped playing; cleaning up", id);
    (void)stop_endpoint(id);
  }
}

bool ReceiverHub::any_running() const {
  return std::any_of(endpoints_.begin(), endpoints_.end(), [](const Endpoint& e) { return e.running; });
}

ReceiverEndpointInfo ReceiverHub::add(std::optional<std::string> output_device_id) {
  std::vector<std::string> labels;
  labels.reserve(endpoints_.size());
  for (const auto& endpoint : endpoints_) labels.push_back(endpoint.config.label);
  ReceiverEndpointConfig config;
  config.id = new_receiver_id();
  config.label = default_label(i18n::PORTUGUESE.load() ? "Receptor" : "Receiver", labels);
  config.output_device_id = std::move(output_device_id);
  config.auto_start = false;
  config.volume = 1.0f;
  Endpoint endpoint{std::move(config), false};
  auto info = info_for(endpoint);
  endpoints_.push_back(std::move(endpoint));
  return info;
}

std::expected<ReceiverEndpointInfo, std::string> ReceiverHub::update(ReceiverEndpointConfig config) {
  config.volume = sanitize_volume(config.volume);
  Endpoint* endpoint = find(config.id);
  if (endpoint == nullptr) return std::unexpected(fmt::format("Unknown receiver: {}", config.id));
  if (endpoint->running && !same_device(endpoint->config.output_device_id, config.output_device_id)) {
    return std::unexpected(i18n::tr("Stop the receiver before changing its output device",
                                    "Pare o receptor antes de alterar o dispositivo de saída"));
  }
  endpoint->config = std::move(config);
  if (endpoint->running) {
    if (auto routes = routes_->lock()) {
      auto it = (*routes)->find(endpoint->config.id);
      if (it != (*routes)->end()) it->second.gain = endpoint->config.volume;
    }
    refresh_advertisement();
  }
  return info_for(*endpoint);
}

std::expected<void, std::string> ReceiverHub::remove(const std::string& id) {
  if (Endpoint* endpoint = find(id); endpoint != nullptr && endpoint->running) {
    if (auto stopped = stop_endpoint(id); !stopped) return stopped;
  }
  std::erase_if(endpoints_, [&](const Endpoint& e) { return e.config.id == id; });
  return {};
}

void ReceiverHub::replace_configs(std::vector<ReceiverEndpointConfig> configs) {
  stop_all();
  endpoints_.clear();
  endpoints_.reserve(configs.size());
  for (auto& config : configs) endpoints_.push_back(Endpoint{std::move(config), false});
}

std::expected<void, std::string> ReceiverHub::start_endpoint(const std::string& id) {
  Endpoint* endpoint = find(id);
  if (endpoint == nullptr) return std::unexpected(fmt::format("Unknown receiver: {}", id));
  reap_failed();
  endpoint = find(id);
  if (endpoint->running) return {};
  const ReceiverEndpointConfig config = endpoint->config;

  if (!running_->load()) {
    if (auto up = ensure_hub(); !up) return up;
  }

  const std::string key = mixer_key_for(config.output_device_id);
  if (auto mixer = mixers_.find(key); mixer != mixers_.end()) {
    mixer->second.users += 1;
  } else if (auto started = start_pulse_mixer(key, config); !started) {
    return started;
  }

  if (auto routes = routes_->lock()) {
    (**routes)[config.id] = Route{key, sanitize_volume(config.volume)};
  }
  if (auto active = active_ids_->lock()) {
    (*active)->insert(config.id);
  }
  // The endpoint may have moved: start_pulse_mixer can stop the hub, which never touches
  // `endpoints_`, so the pointer is still good.
  endpoint->running = true;
  refresh_advertisement();
  logger()->info("[RECEIVER] Endpoint {} ({}) started → {}", config.id, config.label, key);
  return {};
}

std::expected<void, std::string> ReceiverHub::ensure_hub() {
  // Threads of a hub that went down on its own are finished first; a table that a dying
  // thread held is poisoned for good, and a fresh hub starts with a fresh one (no thread
  // of the old hub is left to use it: they all ended with it).
  if (demux_thread_ || listener_thread_) stop_hub();
  if (sessions_->is_poisoned()) sessions_ = std::make_shared<SessionTable>();
  if (streams_in_use_->is_poisoned()) streams_in_use_ = std::make_shared<StreamIdSet>();
  if (routes_->is_poisoned()) routes_ = std::make_shared<RouteTable>();
  if (active_ids_->is_poisoned()) active_ids_ = std::make_shared<EndpointIdSet>();
  packets_->store(0);
  jitter_target_ms_->store(20);
  running_->store(true);

  auto callback = make_session_callback(IntakeShared{sessions_, running_, active_ids_, streams_in_use_});
  auto listener = spawn_handshake_listener(running_, streams_in_use_, active_ids_, std::move(callback));
  if (!listener) {
    running_->store(false);
    return std::unexpected(listener.error());
  }

  auto socket = support::net::UdpSocket::bind(support::net::SocketAddr::ipv4_any(AUDIO_UDP_PORT));
  if (!socket) {
    running_->store(false);
    listener->join();
    return std::unexpected(fmt::format(
        fmt::runtime(i18n::tr("Failed to bind UDP port {}: {}. Is another copy of Quorbel running?",
                              "Não foi possível usar a porta UDP {}: {}. Há outra cópia do Quorbel em execução?")),
        AUDIO_UDP_PORT, socket.error()));
  }
  listener_thread_ = std::move(*listener);

  timeval timeout{};
  timeout.tv_usec = static_cast<suseconds_t>(DEMUX_READ_TIMEOUT.count() * 1000);
  (void)::setsockopt(socket->fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (auto sized = support::net::set_int_option(socket->fd(), SOL_SOCKET, SO_RCVBUF, UDP_RECEIVE_BUFFER_BYTES,
                                                "SO_RCVBUF");
      !sized) {
    logger()->debug("[RECEIVER] Could not enlarge the UDP receive buffer: {}", sized.error());
  }
  log_receive_buffer(socket->fd());

  demux_thread_ = support::spawn(
      "rx-demux", logger(), "[RECEIVER]",
      [running = running_, sessions = sessions_, packets = packets_, streams = streams_in_use_,
       advertised = advertised_, sock = std::make_shared<support::net::UdpSocket>(std::move(*socket))]() mutable {
        if (support::run_guarded(logger(), "[RECEIVER]",
                                 [&] { run_demultiplexer(running, sessions, packets, std::move(*sock)); })) {
          return;
        }
        // Without its demultiplexer the hub hears nothing: it is down, its sessions end
        // (their control threads see the flag) and its receivers are no longer offered.
        running->store(false);
        if (auto table = sessions->lock()) {
          for (auto& [stream_id, session] : **table) session.stop->store(true);
          (*table)->clear();
        }
        if (auto ids = streams->lock()) (*ids)->clear();
        if (advertised) {
          if (auto list = advertised->lock()) (*list)->clear();
        }
        logger()->error("[RECEIVER] The UDP demultiplexer failed; the receivers stopped");
      });
  logger()->info("[RECEIVER] Hub listening");
  return {};
}

std::expected<void, std::string> ReceiverHub::start_pulse_mixer(const std::string& key,
                                                                const ReceiverEndpointConfig& config) {
  MixSource source(key, sessions_, routes_, jitter_target_ms_);
  auto stop = std::make_shared<std::atomic<bool>>(false);

  std::optional<std::string> sink;
  const auto& device = config.output_device_id;
  // An empty id plays on the default output like an absent one, whichever endpoint
  // happens to start the mixer.
  if (device && !device->empty() && *device != "default") {
    auto name = devices_.sink_of(*device);
    if (!name) {
      if (!any_running()) stop_hub();
      return std::unexpected(name.error());
    }
    sink = std::move(*name);
  }

  ReadyReport ready;
  auto report = ready.get_future();
  auto alive = std::make_shared<std::atomic<bool>>(true);
  const PlaybackQueueReport queue{queue_clock_, std::make_shared<std::atomic<std::uint32_t>>(PLAYBACK_QUEUE_MIN_MS),
                                  std::make_shared<std::atomic<std::uint64_t>>(0)};
  auto [body, finished] = with_finish_mark([source = std::move(source), sink, stop,
                                            queue,
                                            ready = std::make_shared<ReadyReport>(std::move(ready)),
                                            open = devices_.open, alive, key, routes = routes_,
                                            advertised = advertised_]() mutable {
    if (support::run_guarded(logger(), "[RECEIVER]",
                             [&] { run_mixer(std::move(source), sink, stop, std::move(*ready), open, queue); })) {
      return;
    }
    // The endpoints of this output no longer play: they are no longer offered, and their
    // status says so until they are started again.
    alive->store(false);
    std::set<std::string> ids;
    if (auto table = routes->lock()) {
      for (const auto& [id, route] : **table) {
        if (route.mixer == key) ids.insert(id);
      }
    }
    if (advertised) {
      if (auto list = advertised->lock()) {
        std::erase_if(**list, [&](const discovery::AdvertisedReceiver& r) { return ids.contains(r.id); });
      }
    }
    logger()->error("[RECEIVER] The playback thread for {} failed; its receivers stopped", key);
  });
  std::thread thread = support::spawn("rx-mixer", logger(), "[RECEIVER]", std::move(body));

  std::string failure;
  if (report.wait_for(PLAYBACK_START_TIMEOUT) != std::future_status::ready) {
    failure = "Timed out waiting for the PulseAudio output";
  } else {
    try {
      auto result = report.get();
      if (result) {
        mixers_.emplace(key, MixerHandle{stop, std::move(thread), finished, 1, alive, queue});
        return {};
      }
      failure = result.error();
    } catch (const std::future_error&) {
      failure = "Playback thread exited before becoming ready";
    }
  }
  stop->store(true);
  join_bounded(thread, finished, PLAYBACK_STOP_TIMEOUT, "playback thread");
  if (!any_running()) stop_hub();
  return std::unexpected(failure);
}

void ReceiverHub::join_bounded(std::thread& thread, const std::shared_future<void>& finished,
                               std::chrono::milliseconds limit, const char* what) {
  if (!thread.joinable()) return;
  if (!finished.valid() || finished.wait_for(limit) == std::future_status::ready) {
    thread.join();
    return;
  }
  // The sound server does not answer; the thread owns everything it touches and ends
  // on its own once the server lets go of it.
  logger()->warn("[RECEIVER] The {} did not end within {} ms; leaving it behind", what, limit.count());
  thread.detach();
}

std::expected<void, std::string> ReceiverHub::stop_endpoint(const std::string& id) {
  Endpoint* endpoint = find(id);
  if (endpoint == nullptr) return std::unexpected(fmt::format("Unknown receiver: {}", id));
  if (!endpoint->running) return std::unexpected(std::string("Receiver is not running"));
  endpoint->running = false;
  const std::string key = mixer_key_for(endpoint->config.output_device_id);

  if (auto routes = routes_->lock()) (*routes)->erase(id);
  if (auto active = active_ids_->lock()) (*active)->erase(id);
  if (auto sessions = sessions_->lock()) {
    std::erase_if(**sessions, [&](auto& entry) {
      if (entry.second.endpoint_id != id) return false;
      entry.second.stop->store(true);
      return true;
    });
  }
  std::set<std::uint32_t> remaining;
  if (auto sessions = sessions_->lock()) {
    for (const auto& [stream_id, session] : **sessions) remaining.insert(stream_id);
  }
  if (auto streams = streams_in_use_->lock()) {
    std::erase_if(**streams, [&](std::uint32_t stream_id) { return !remaining.contains(stream_id); });
  }
  refresh_advertisement();

  if (auto mixer = mixers_.find(key); mixer != mixers_.end()) {
    const unsigned before = mixer->second.users;
    if (mixer->second.users > 0) mixer->second.users -= 1;
    if (before <= 1) stop_mixer(key);
  }
  if (!any_running()) stop_hub();
  logger()->info("[RECEIVER] Endpoint {} stopped", id);
  return {};
}

void ReceiverHub::stop_mixer(const std::string& key) {
  auto node = mixers_.extract(key);
  if (node.empty()) return;
  MixerHandle& mixer = node.mapped();
  mixer.stop->store(true);
  join_bounded(mixer.thread, mixer.finished, PLAYBACK_STOP_TIMEOUT, "playback thread");
  logger()->info("[RECEIVER] Mixer stopped for {}", key);
}

void ReceiverHub::stop_all() {
  std::vector<std::string> ids;
  for (const auto& endpoint : endpoints_) {
    if (endpoint.running) ids.push_back(endpoint.config.id);
  }
  for (const auto& id : ids) (void)stop_endpoint(id);
  stop_hub();
}

void ReceiverHub::stop_hub() {
  if (!running_->load() && !demux_thread_) return;
  logger()->info("[RECEIVER] Stopping hub");
  running_->store(false);
  if (auto sessions = sessions_->lock()) {
    for (auto& [stream_id, session] : **sessions) session.stop->store(true);
  }
  std::vector<std::string> keys;
  for (const auto& [key, mixer] : mixers_) keys.push_back(key);
  for (const auto& key : keys) stop_mixer(key);
  if (demux_thread_) {
    if (demux_thread_->joinable()) demux_thread_->join();
    demux_thread_.reset();
  }
  if (listener_thread_) {
    if (listener_thread_->joinable()) listener_thread_->join();
    listener_thread_.reset();
  }
  if (auto sessions = sessions_->lock()) (*sessions)->clear();
  if (auto streams = streams_in_use_->lock()) (*streams)->clear();
  if (auto routes = routes_->lock()) (*routes)->clear();
  if (auto active = active_ids_->lock()) (*active)->clear();
  if (advertised_) {
    if (auto list = advertised_->lock()) (*list)->clear();
  }
  jitter_target_ms_->store(0);
  logger()->info("[RECEIVER] Hub stopped");
}

void ReceiverHub::refresh_advertisement() {
  std::vector<discovery::AdvertisedReceiver> list;
  for (const auto& endpoint : endpoints_) {
    if (!live(endpoint)) continue;
    const bool blank = support::utf8::trim(endpoint.config.label).empty();
    list.push_back({endpoint.config.id, blank ? endpoint.config.id : endpoint.config.label});
  }
  if (!advertised_) return;
  if (auto cell = advertised_->lock()) **cell = std::move(list);
}

// Status.

ReceiverEndpointInfo ReceiverHub::info_for(const Endpoint& endpoint) const {
  ReceiverEndpointInfo info;
  info.id = endpoint.config.id;
  info.label = endpoint.config.label;
  info.output_device_id = endpoint.config.output_device_id;
  info.auto_start = endpoint.config.auto_start;
  info.volume = endpoint.config.volume;
  info.running = live(endpoint);
  info.inbound_sessions = inbound_count_for(endpoint.config.id);
  info.inbound_streams = inbound_streams_for(endpoint.config.id);
  info.latency_ms = latency_ms_for(endpoint.config.id);
  return info;
}

std::vector<ReceiverEndpointInfo> ReceiverHub::list() const {
  std::vector<ReceiverEndpointInfo> out;
  out.reserve(endpoints_.size());
  for (const auto& endpoint : endpoints_) out.push_back(info_for(endpoint));
  return out;
}

std::size_t ReceiverHub::inbound_count() const {
  auto sessions = sessions_->lock();
  return sessions ? (*sessions)->size() : 0;
}

std::size_t ReceiverHub::inbound_count_for(const std::string& id) const {
  auto sessions = sessions_->lock();
  if (!sessions) return 0;
  return static_cast<std::size_t>(std::count_if((*sessions)->begin(), (*sessions)->end(),
                                                [&](const auto& entry) { return entry.second.endpoint_id == id; }));
}

std::vector<InboundStreamInfo> ReceiverHub::inbound_streams_for(const std::string& id) const {
  std::vector<InboundStreamInfo> out;
  {
    auto sessions = sessions_->lock();
    if (!sessions) return out;
    for (const auto& [stream_id, session] : **sessions) {
      if (session.endpoint_id != id) continue;
      InboundStreamInfo info;
      info.peer_ip = session.peer_ip;
      if (session.sender) {
        info.sender_id = session.sender->id;
        info.sender_label = session.sender->label;
      }
      out.push_back(std::move(info));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const InboundStreamInfo& a, const InboundStreamInfo& b) {
    if (a.peer_ip != b.peer_ip) return a.peer_ip < b.peer_ip;
    if (!a.sender_label || !b.sender_label) return !a.sender_label && b.sender_label;
    return *a.sender_label < *b.sender_label;
  });
  return out;
}

std::uint32_t ReceiverHub::latency_ms_for(const std::string& id) const {
  const std::uint32_t jitter = jitter_ms_for(id);
  if (jitter == 0) return 0;
  return jitter + playback_queue_ms_for(id);
}

std::uint32_t ReceiverHub::jitter_ms_for(const std::string& id) const {
  std::uint32_t largest = 0;
  auto sessions = sessions_->lock();
  if (!sessions) return 0;
  for (const auto& [stream_id, session] : **sessions) {
    if (session.endpoint_id != id) continue;
    auto jitter = session.jitter->lock();
    if (!jitter || !(*jitter)->playing()) continue;
    largest = std::max(largest, std::clamp<std::uint32_t>(10u * (*jitter)->target_packets(), 20u, 500u));
  }
  return largest;
}

const ReceiverHub::MixerHandle* ReceiverHub::mixer_of(const std::string& id) const {
  std::string key;
  {
    auto routes = routes_->lock();
    if (!routes) return nullptr;
    auto route = (*routes)->find(id);
    if (route == (*routes)->end()) return nullptr;
    key = route->second.mixer;
  }
  auto mixer = mixers_.find(key);
  return mixer == mixers_.end() ? nullptr : &mixer->second;
}

std::uint32_t ReceiverHub::playback_queue_ms_for(const std::string& id) const {
  const MixerHandle* mixer = mixer_of(id);
  return mixer == nullptr ? 0 : mixer->queue.length_ms->load();
}

std::uint64_t ReceiverHub::playback_underruns_for(const std::string& id) const {
  const MixerHandle* mixer = mixer_of(id);
  return mixer == nullptr ? 0 : mixer->queue.underruns->load();
}

}  // namespace quorbel::audio
