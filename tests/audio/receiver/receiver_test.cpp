// The receiver hub's endpoints, network front and mixers, played through a fake sound
// server (tests/fixtures/fakes/fake_playback_server.hpp) so every frame written can be looked at.

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "audio/receiver/receiver.hpp"
#include "fixtures/common/captured_log.hpp"
#include "fixtures/fakes/fake_playback_server.hpp"
#include "fixtures/rigs/packet_feeder.hpp"
#include "i18n/i18n.hpp"
#include "support/net/sockets.hpp"

namespace discovery = quorbel::discovery;
namespace audio = quorbel::audio;
namespace i18n = quorbel::i18n;
namespace support = quorbel::support;
namespace qt = quorbel::testing;
using audio::ReceiverHub;
using qt::FakePlaybackServer;
using qt::eventually;

namespace {

class Hub : public ::testing::Test {
 protected:
  void TearDown() override {
    server->release_room();
    hub.reset();
    server->release_hang();
    i18n::set_language("en");
  }
  std::vector<discovery::AdvertisedReceiver> advertised() { return cell->snapshot_or_default(); }
  std::string add(std::optional<std::string> device = std::nullopt) { return hub->add(std::move(device)).id; }
  audio::ReceiverEndpointConfig config_of(const std::string& id) {
    for (const auto& e : hub->endpoints())
      if (e.config.id == id) return e.config;
    ADD_FAILURE() << "no endpoint " << id;
    return {};
  }
  std::optional<audio::Route> route_of(const std::string& id) {
    auto routes = hub->routes()->lock();
    auto it = (*routes)->find(id);
    if (it == (*routes)->end()) return std::nullopt;
    return it->second;
  }

  std::shared_ptr<FakePlaybackServer> server = std::make_shared<FakePlaybackServer>();
  discovery::AdvertisedReceiversCell cell = std::make_shared<discovery::AdvertisedReceivers>();
  std::unique_ptr<ReceiverHub> hub = std::make_unique<ReceiverHub>(cell, server->devices());
};

bool all_samples(const std::vector<float>& frame, float value, float tolerance = 1e-6f) {
  for (float s : frame)
    if (std::fabs(s - value) > tolerance) return false;
  return !frame.empty();
}

}  // namespace

TEST_F(Hub, AddedEndpointsAndUpdates) {
  auto first = hub->add(std::nullopt);
  EXPECT_TRUE(std::regex_match(first.id, std::regex("rx-[0-9a-f]{8}"))) << first.id;
  EXPECT_EQ(first.label, "Receiver 1");
  EXPECT_FALSE(first.running);
  EXPECT_EQ(first.inbound_sessions, 0u);
  EXPECT_EQ(first.latency_ms, 0u);
  EXPECT_EQ(hub->add(std::string("pulse_sink:x")).label, "Receiver 2");
  i18n::set_language("pt-BR");
  EXPECT_EQ(hub->add(std::nullopt).label, "Receptor 1");
  i18n::set_language("en");
  EXPECT_EQ(hub->endpoints().size(), 3u);
  EXPECT_EQ(hub->endpoints()[1].config.output_device_id, "pulse_sink:x");
  EXPECT_TRUE(advertised().empty()) << "adding advertises nothing";

  struct VolumeCase {
    float given, stored;
  };
  for (auto c : {VolumeCase{NAN, 1.0f}, VolumeCase{2.0f, 1.5f}, VolumeCase{-0.5f, 0.0f}, VolumeCase{0.7f, 0.7f}}) {
    auto config = config_of(first.id);
    config.volume = c.given;
    auto info = hub->update(config);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->volume, c.stored);
    EXPECT_EQ(config_of(first.id).volume, c.stored);
  }
  audio::ReceiverEndpointConfig unknown;
  unknown.id = "rx-nope";
  EXPECT_EQ(hub->update(unknown).error(), "Unknown receiver: rx-nope");
  EXPECT_EQ(hub->start_endpoint("rx-nope").error(), "Unknown receiver: rx-nope");
  EXPECT_EQ(hub->stop_endpoint("rx-nope").error(), "Unknown receiver: rx-nope");
  EXPECT_EQ(hub->stop_endpoint(first.id).error(), "Receiver is not running");

  // A stopped endpoint may change its device freely.
  auto config = config_of(first.id);
  config.output_device_id = "pulse_sink:elsewhere";
  EXPECT_TRUE(hub->update(config));

  EXPECT_TRUE(hub->remove("rx-nope"));
  EXPECT_EQ(hub->endpoints().size(), 3u);
  EXPECT_TRUE(hub->remove(first.id));
  EXPECT_EQ(hub->endpoints().size(), 2u);
  EXPECT_EQ(hub->endpoints()[0].config.label, "Receiver 2");
}

TEST_F(Hub, EndpointsShareTheMixerOfTheirDeviceAndTheHubFollowsThem) {
  qt::CapturedLog log("quorbel_lib::audio::receiver=info,warn");
  const std::string a = add(std::nullopt);
  const std::string b = add(std::string("default"));
  auto blank = config_of(b);
  blank.label = " \t ";
  ASSERT_TRUE(hub->update(blank));

  EXPECT_EQ(hub->jitter_target_ms(), 0u);
  ASSERT_TRUE(hub->start_endpoint(a));
  EXPECT_TRUE(hub->is_up());
  EXPECT_EQ(hub->jitter_target_ms(), 20u) << "20 from the start until something plays";
  EXPECT_EQ(hub->mixer_count(), 1u);
  EXPECT_EQ(server->opens(), 1);
  EXPECT_TRUE(hub->start_endpoint(a)) << "starting a running endpoint changes nothing";
  EXPECT_EQ(server->opens(), 1);
  ASSERT_TRUE(hub->start_endpoint(b));
  EXPECT_EQ(hub->mixer_count(), 1u) << "absent and \"default\" share one mixer";
  EXPECT_EQ(server->opens(), 1);
  EXPECT_EQ(advertised(), (std::vector<discovery::AdvertisedReceiver>{{a, "Receiver 1"}, {b, b}}));
  EXPECT_TRUE(log.has(fmt::format("[RECEIVER] Endpoint {} (Receiver 1) started → default", a)));
  EXPECT_TRUE(log.has("[RECEIVER] Hub listening"));
  EXPECT_TRUE((*hub->active_ids()->lock())->contains(a));

  // Same device, new label and volume: accepted and applied live.
  auto changed = config_of(a);
  changed.label = "Kitchen";
  changed.volume = 0.5f;
  ASSERT_TRUE(hub->update(changed));
  EXPECT_EQ(route_of(a)->gain, 0.5f);
  EXPECT_EQ(advertised()[0].label, "Kitchen");
  // Another device, including absent against empty, is refused while running.
  for (std::optional<std::string> device : {std::optional<std::string>("pulse_sink:x"), std::optional<std::string>("")}) {
    auto moved = config_of(a);
    moved.output_device_id = device;
    moved.label = "Moved";
    EXPECT_EQ(hub->update(moved).error(), "Stop the receiver before changing its output device");
    EXPECT_EQ(config_of(a).label, "Kitchen");
  }
  i18n::set_language("pt-BR");
  auto moved = config_of(a);
  moved.output_device_id = "pulse_sink:x";
  EXPECT_EQ(hub->update(moved).error(), "Pare o receptor antes de alterar o dispositivo de saída");
  i18n::set_language("en");

  ASSERT_TRUE(hub->stop_endpoint(a));
  EXPECT_EQ(hub->mixer_count(), 1u) << "the mixer plays on for the other endpoint";
  EXPECT_TRUE(hub->is_up());
  EXPECT_FALSE(route_of(a));
  EXPECT_EQ(advertised(), (std::vector<discovery::AdvertisedReceiver>{{b, b}}));

  ASSERT_TRUE(hub->stop_endpoint(b));
  const std::vector<std::string> order = {"[RECEIVER] Mixer stopped for default", "[RECEIVER] Stopping hub",
                                          "[RECEIVER] Hub stopped", fmt::format("[RECEIVER] Endpoint {} stopped", b)};
  std::vector<std::string> seen;
  for (const auto& line : log.lines()) {
    for (const auto& text : order) {
      if (line.find(text) != std::string::npos) seen.push_back(text);
    }
  }
  EXPECT_EQ(seen, order);
  EXPECT_TRUE(log.has(fmt::format("[RECEIVER] Endpoint {} stopped", b)));
  EXPECT_FALSE(hub->is_up());
  EXPECT_EQ(hub->jitter_target_ms(), 0u);
  EXPECT_EQ(hub->mixer_count(), 0u);
  EXPECT_TRUE(advertised().empty());
  EXPECT_EQ(server->drains.load(), 1) << "a stopping mixer drains its stream";

  const auto before = log.lines().size();
  hub->stop_all();
  EXPECT_EQ(log.lines().size(), before) << "stopping a stopped hub logs nothing";

  // The ports are free again: the next start binds them anew.
  ASSERT_TRUE(hub->start_endpoint(a));
  EXPECT_TRUE(hub->is_up());
  // remove of a running endpoint stops it, and with it the hub.
  ASSERT_TRUE(hub->remove(a));
  EXPECT_FALSE(hub->is_up());
  ASSERT_TRUE(hub->start_endpoint(b));
  hub->replace_configs({config_of(b), audio::ReceiverEndpointConfig{}});
  EXPECT_FALSE(hub->is_up());
  ASSERT_EQ(hub->endpoints().size(), 2u);
  EXPECT_FALSE(hub->endpoints()[0].running);
  EXPECT_EQ(hub->endpoints()[0].config.id, b);
}

TEST_F(Hub, FailedStartsLeaveTheHubDown) {
  const std::string id = add(std::nullopt);
  auto set_device = [&](std::optional<std::string> device) {
    auto config = config_of(id);
    config.output_device_id = std::move(device);
    ASSERT_TRUE(hub->update(config));
  };
  for (const char* device : {"pulse_sink:", "alsa:card0", "nonsense"}) {
    set_device(std::string(device));
    auto started = hub->start_endpoint(id);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), std::string("Invalid pulse_sink device ID: ") + device);
    EXPECT_FALSE(hub->is_up());
    EXPECT_FALSE(hub->endpoints()[0].running);
    EXPECT_EQ(server->opens(), 0);
  }

  set_device(std::nullopt);
  server->refuse_open = true;
  auto refused = hub->start_endpoint(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to create PulseAudio playback stream: Connection refused");
  EXPECT_FALSE(hub->is_up());
  EXPECT_EQ(hub->mixer_count(), 0u);
  server->refuse_open = false;

  {
    auto taken = support::net::UdpSocket::bind(support::net::SocketAddr::ipv4_any(audio::AUDIO_UDP_PORT));
    ASSERT_TRUE(taken) << taken.error();
    auto failed = hub->start_endpoint(id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("Failed to bind UDP port 45678: ", 0), 0u) << failed.error();
    EXPECT_NE(failed.error().find(". Is another copy of Quorbel running?"), std::string::npos);
    EXPECT_FALSE(hub->is_up());
    EXPECT_EQ(hub->jitter_target_ms(), 20u);
    // The listener has ended and let go of its port.
    auto relisten = support::net::TcpListener::bind(support::net::SocketAddr::ipv4_any(audio::HANDSHAKE_TCP_PORT));
    EXPECT_TRUE(relisten) << relisten.error();
  }
  {
    auto taken = support::net::TcpListener::bind(support::net::SocketAddr::ipv4_any(audio::HANDSHAKE_TCP_PORT));
    ASSERT_TRUE(taken);
    auto failed = hub->start_endpoint(id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("Failed to bind handshake port 45680: ", 0), 0u) << failed.error();
    EXPECT_FALSE(hub->is_up());
  }
  EXPECT_TRUE(hub->start_endpoint(id)) << "with the ports free again the start goes through";
}

TEST_F(Hub, ASoundServerThatNeverAnswersIsAStartFailure) {
  const std::string id = add(std::nullopt);
  server->hang_opens();
  const auto began = std::chrono::steady_clock::now();
  auto started = hub->start_endpoint(id);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Timed out waiting for the PulseAudio output");
  EXPECT_LT(took, audio::PLAYBACK_START_TIMEOUT + audio::PLAYBACK_STOP_TIMEOUT + std::chrono::seconds(1));
  EXPECT_FALSE(hub->is_up());
  server->release_hang();
  // The abandoned thread sees its stop flag once the server lets go and ends by itself.
  EXPECT_TRUE(hub->start_endpoint(id));
}

TEST_F(Hub, MixesRoutedStreamsWithGainsAndClipping) {
  const std::string a = add(std::nullopt);
  const std::string b = add(std::string("pulse_sink:other"));
  ASSERT_TRUE(hub->start_endpoint(a));
  ASSERT_TRUE(hub->start_endpoint(b));
  EXPECT_EQ(hub->mixer_count(), 2u);

  auto s1 = qt::insert_session(*hub->sessions(), 11, a);
  auto s2 = qt::insert_session(*hub->sessions(), 12, a);
  auto s3 = qt::insert_session(*hub->sessions(), 13, b);
  qt::PacketFeeder feeder({{s1, 0.8f}, {s2, 0.8f}, {s3, 0.3f}});

  auto frames_where = [&](const std::optional<std::string>& sink, float value) {
    std::size_t n = 0;
    for (const auto& frame : server->frames())
      if (frame.sink == sink && all_samples(frame.samples, value, 1e-4f)) ++n;
    return n;
  };
  // 0.8 + 0.8 is clipped to 1.0; the other device's stream is not mixed in here.
  EXPECT_TRUE(eventually([&] { return frames_where(std::nullopt, 1.0f) >= 20; }));
  EXPECT_TRUE(eventually([&] { return frames_where(std::string("other"), 0.3f) >= 20; }));
  for (const auto& frame : server->frames()) {
    for (float s : frame.samples) ASSERT_LE(std::fabs(s), 1.0f);
    ASSERT_EQ(frame.samples.size(), 960u);
  }
  const auto published = hub->jitter_target_ms();
  EXPECT_TRUE(published >= 20u && published <= 500u && published % 10 == 0) << published;
  EXPECT_GE(hub->latency_ms_for(a), 20u);
  EXPECT_EQ(hub->latency_ms_for("rx-none"), 0u);

  // A new volume applies from the next frame on.
  auto config = config_of(a);
  config.volume = 0.25f;
  ASSERT_TRUE(hub->update(config));
  EXPECT_TRUE(eventually([&] { return frames_where(std::nullopt, 0.4f) >= 20; }));
  // Gain 0 silences the streams, which are still played out.
  config.volume = 0.0f;
  ASSERT_TRUE(hub->update(config));
  server->clear_frames();
  const auto pops_before = (*s1->lock())->pop_index();
  EXPECT_TRUE(eventually([&] { return frames_where(std::nullopt, 0.0f) >= 20; }));
  EXPECT_GT((*s1->lock())->pop_index(), pops_before + 10);
}

TEST_F(Hub, LostOutputIsReopenedOnceASecondAndRealigned) {
  qt::CapturedLog log("quorbel_lib::audio::receiver=debug,warn");
  const std::string a = add(std::nullopt);
  ASSERT_TRUE(hub->start_endpoint(a));
  auto s1 = qt::insert_session(*hub->sessions(), 21, a);
  {
    qt::PacketFeeder feeder({{s1, 0.5f}});
    ASSERT_TRUE(server->wait_frames(10, std::chrono::seconds(3)));
    server->fail_writes = true;
    server->refuse_open = true;
    ASSERT_TRUE(eventually([&] { return log.has("[RECEIVER] Lost the PulseAudio output (Connection terminated); reconnecting"); }));
    const int opens = server->opens();
    // While the output is gone the sender keeps sending and the buffer fills up.
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    EXPECT_GE(server->opens(), opens + 1);
    EXPECT_LE(server->opens(), opens + 3) << "one attempt per second";
    EXPECT_TRUE(log.has("[RECEIVER] Failed to create PulseAudio playback stream: Connection refused"));
    server->fail_writes = false;
    server->refuse_open = false;
    server->clear_frames();
    ASSERT_TRUE(eventually([&] { return log.has("[RECEIVER] PulseAudio output is back"); }, std::chrono::seconds(3)));
    ASSERT_TRUE(server->wait_frames(5, std::chrono::seconds(2)));
    // Realigned: the backlog was cut to the target depth instead of playing late.
    auto jitter = s1->lock();
    EXPECT_LE((*jitter)->buffered_packets(), (*jitter)->target_packets() + 3u);
  }

  // A stop during a reconnect ends the thread quickly and without a drain.
  server->fail_writes = true;
  server->refuse_open = true;
  qt::PacketFeeder feeder({{s1, 0.5f}});
  ASSERT_TRUE(eventually([&] { return log.matching("Lost the PulseAudio output").size() >= 2; }));
  const int drains = server->drains.load();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(hub->stop_endpoint(a));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  EXPECT_EQ(server->drains.load(), drains);
}

TEST_F(Hub, StreamListsAreSortedByAddressThenLabel) {
  const std::string a = add(std::nullopt);
  ASSERT_TRUE(hub->start_endpoint(a));
  using audio::SenderIdentity;
  qt::insert_session(*hub->sessions(), 1, a, "10.0.0.9", SenderIdentity{"tx-1", "zeta"});
  qt::insert_session(*hub->sessions(), 2, a, "10.0.0.10", SenderIdentity{"tx-2", "b"});
  qt::insert_session(*hub->sessions(), 3, a, "10.0.0.10", SenderIdentity{"tx-3", "B"});
  qt::insert_session(*hub->sessions(), 4, a, "10.0.0.10");
  qt::insert_session(*hub->sessions(), 5, "rx-other", "10.0.0.1");
  auto streams = hub->inbound_streams_for(a);
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_EQ(streams[0].peer_ip, "10.0.0.10");
  EXPECT_EQ(streams[0].sender_label, std::nullopt);
  EXPECT_EQ(streams[0].sender_id, std::nullopt);
  EXPECT_EQ(streams[1].sender_label, "B");
  EXPECT_EQ(streams[2].sender_label, "b");
  EXPECT_EQ(streams[3].peer_ip, "10.0.0.9");
  EXPECT_EQ(hub->inbound_count(), 5u);
  EXPECT_EQ(hub->inbound_count_for(a), 4u);
  auto info = hub->list();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].running);
  EXPECT_EQ(info[0].inbound_sessions, 4u);
  EXPECT_EQ(info[0].latency_ms, 0u) << "nothing plays yet";

  hub->sessions()->poison_for_test();
  EXPECT_EQ(hub->inbound_count(), 0u);
  EXPECT_TRUE(hub->inbound_streams_for(a).empty());
  EXPECT_EQ(hub->latency_ms_for(a), 0u);
}

namespace {

// A clock that throws once armed: a fault on the demultiplexer's path (it files packets
// through the buffer, which reads the clock).
class ThrowingClock final : public support::Clock {
 public:
  support::Instant now() const override {
    if (armed.load()) throw std::runtime_error("injected demultiplexer fault");
    return std::chrono::steady_clock::now();
  }
  std::atomic<bool> armed{false};
};

}  // namespace

TEST_F(Hub, ADemultiplexerThatDiesTakesTheReceiversDownAndTheyStartAgain) {
  qt::CapturedLog log("quorbel_lib::audio::receiver=info,warn");
  const std::string a = add(std::nullopt);
  ASSERT_TRUE(hub->start_endpoint(a));
  ASSERT_EQ(advertised().size(), 1u);
  auto clock = std::make_shared<ThrowingClock>();
  const audio::SessionCipher cipher(quorbel::crypto::Key32{7});
  {
    auto table = hub->sessions()->lock();
    (*table)->insert_or_assign(
        31u, audio::InboundSession{a, "10.0.0.1", std::nullopt,
                                   std::make_shared<audio::JitterCell>(std::in_place, clock),
                                   std::make_shared<std::atomic<bool>>(false), cipher});
  }
  clock->armed = true;
  auto udp = support::net::UdpSocket::open(AF_INET);
  ASSERT_TRUE(udp);
  const auto to = *support::net::SocketAddr::parse_ip("127.0.0.1", audio::AUDIO_UDP_PORT);
  const std::vector<float> samples(960, 0.1f);
  ASSERT_TRUE(udp->send_to(*cipher.seal_packet(31, 0, audio::PayloadKind::PcmStereo, audio::encode_pcm_samples(samples)), to));

  ASSERT_TRUE(eventually([&] { return !hub->is_up(); })) << "the hub still says it is up";
  EXPECT_TRUE(eventually([&] { return advertised().empty(); })) << "the receiver is still offered";
  EXPECT_TRUE(eventually([&] { return hub->inbound_count() == 0; }));
  EXPECT_FALSE(hub->list().at(0).running);
  EXPECT_TRUE(log.has("[RECEIVER] Thread failed: injected demultiplexer fault"));

  // Starting the receiver again brings up a fresh hub.
  ASSERT_TRUE(hub->start_endpoint(a));
  EXPECT_TRUE(hub->is_up());
  EXPECT_TRUE(hub->list().at(0).running);
  EXPECT_EQ(advertised().size(), 1u);
  auto s1 = qt::insert_session(*hub->sessions(), 32, a);
  qt::PacketFeeder feeder({{s1, 0.5f}});
  EXPECT_TRUE(eventually([&] {
    for (const auto& frame : server->frames())
      if (all_samples(frame.samples, 0.5f, 1e-4f)) return true;
    return false;
  }));
}

TEST_F(Hub, APlaybackThreadThatDiesStopsItsReceiversOnly) {
  qt::CapturedLog log("quorbel_lib::audio::receiver=info,warn");
  const std::string a = add(std::nullopt);
  const std::string b = add(std::string("pulse_sink:other"));
  ASSERT_TRUE(hub->start_endpoint(a));
  ASSERT_TRUE(hub->start_endpoint(b));
  auto s1 = qt::insert_session(*hub->sessions(), 41, a);
  auto s2 = qt::insert_session(*hub->sessions(), 42, b);
  qt::PacketFeeder feeder({{s1, 0.5f}, {s2, 0.5f}});
  ASSERT_TRUE(server->wait_frames(10, std::chrono::seconds(3)));

  // The default output's playback thread fails; the other output plays on.
  server->throw_writes = true;
  ASSERT_TRUE(eventually([&] { return log.has("[RECEIVER] Thread failed: injected playback fault"); }));
  server->throw_writes = false;
  auto stopped = [&] {
    std::vector<std::string> ids;
    for (const auto& info : hub->list())
      if (!info.running) ids.push_back(info.id);
    return ids;
  };
  ASSERT_TRUE(eventually([&] { return stopped() == std::vector<std::string>{a}; })) << "a receiver still says it plays";
  const std::string dead = a;
  const std::string other = b;
  EXPECT_TRUE(eventually([&] {
    auto list = advertised();
    return list.size() == 1 && list[0].id == other;
  })) << "the stopped receiver is still offered";
  EXPECT_TRUE(hub->is_up()) << "the other receiver plays on";
  // An update of the stopped receiver does not offer it again.
  ASSERT_TRUE(hub->update(config_of(dead)));
  EXPECT_EQ(advertised().size(), 1u);

  // Started again, it gets a new playback thread.
  ASSERT_TRUE(hub->start_endpoint(dead));
  EXPECT_EQ(stopped().size(), 0u);
  EXPECT_EQ(advertised().size(), 2u);
  // Its sessions ended with it; a new one plays on the new thread.
  auto s3 = qt::insert_session(*hub->sessions(), 43, dead);
  qt::PacketFeeder again({{s3, 0.25f}});
  EXPECT_TRUE(eventually([&] {
    for (const auto& frame : server->frames())
      if (!frame.sink && all_samples(frame.samples, 0.25f, 1e-4f)) return true;
    return false;
  }));
}

TEST_F(Hub, TheReceiveBufferSizeTheSystemGaveIsLogged) {
  qt::CapturedLog log("quorbel_lib::audio::receiver=info,warn");
  const std::string a = add(std::nullopt);
  ASSERT_TRUE(hub->start_endpoint(a));
  // Linux grants min(request, net.core.rmem_max) and reports twice that.
  std::FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r");
  ASSERT_NE(f, nullptr);
  long rmem_max = 0;
  ASSERT_EQ(std::fscanf(f, "%ld", &rmem_max), 1);
  std::fclose(f);
  const long given = 2 * std::min<long>(rmem_max, audio::UDP_RECEIVE_BUFFER_BYTES);
  EXPECT_TRUE(log.has(fmt::format("[RECEIVER] UDP receive buffer is {} bytes", given))) << "rmem_max " << rmem_max;
}

TEST(MixClip, NotANumberPlaysAsSilence) {
  EXPECT_EQ(audio::clip(std::nanf("")), 0.0f);
  EXPECT_EQ(audio::clip(-std::nanf("")), 0.0f);
  EXPECT_EQ(audio::clip(2.0f), 1.0f);
  EXPECT_EQ(audio::clip(-std::numeric_limits<float>::infinity()), -1.0f);
  EXPECT_EQ(audio::clip(0.5f), 0.5f);
}

TEST_F(Hub, AnOutputThatUnderrunsGrowsItsQueueInPlaceAndGivesItBackAfterAQuietMinute) {
  qt::CapturedLog log("quorbel_lib::audio::receiver=info,warn");
  auto clock = std::make_shared<support::ManualClock>();
  hub = std::make_unique<ReceiverHub>(cell, server->devices(), clock);
  const std::string a = add();
  ASSERT_TRUE(hub->start_endpoint(a));
  EXPECT_EQ(hub->playback_queue_ms_for(a), 20u);
  EXPECT_EQ(server->current_target(), 960u);
  EXPECT_EQ(hub->latency_ms_for(a), 0u) << "nothing plays yet";

  // A queue that runs dry while nothing is written is no sign of a short queue.
  server->underrun();
  auto s1 = qt::insert_session(*hub->sessions(), 31, a);
  qt::PacketFeeder feeder({{s1, 0.5f}});
  ASSERT_TRUE(server->wait_frames(10, std::chrono::seconds(3)));
  ASSERT_TRUE(eventually([&] { return server->untaken_underruns() == 0; }));
  ASSERT_TRUE(server->wait_frames(server->frame_count() + 3, std::chrono::seconds(2)));
  EXPECT_EQ(hub->playback_queue_ms_for(a), 20u);
  EXPECT_FALSE(log.has("underran"));
  // The status counts the queue as it is.
  EXPECT_TRUE(eventually([&] {
    const auto jitter = hub->jitter_ms_for(a);
    return jitter >= 20 && hub->latency_ms_for(a) == jitter + 20;
  }));

  for (std::uint32_t ms : {30u, 40u, 50u, 60u}) {
    server->underrun();
    EXPECT_TRUE(eventually([&] {
      return log.has(fmt::format("[RECEIVER] Output default underran; playback queue now {} ms", ms)) &&
             hub->playback_queue_ms_for(a) == ms;
    })) << ms;
    EXPECT_EQ(server->current_target(), ms * 48u);
  }
  // At 60 ms an underrun changes nothing and says nothing.
  server->underrun();
  ASSERT_TRUE(eventually([&] { return server->untaken_underruns() == 0; }));
  ASSERT_TRUE(server->wait_frames(server->frame_count() + 3, std::chrono::seconds(2)));
  EXPECT_EQ(log.count("underran; playback queue now"), 4u);
  EXPECT_EQ(hub->playback_underruns_for(a), 5u) << "counted while playing, the one at 60 ms too";
  EXPECT_EQ(server->targets(), (std::vector<std::size_t>{1440, 1920, 2400, 2880}));
  EXPECT_EQ(server->opens(), 1) << "the length changes on the open stream";
  EXPECT_TRUE(eventually([&] {
    const auto jitter = hub->jitter_ms_for(a);
    return jitter >= 20 && hub->latency_ms_for(a) == jitter + 60;
  }));

  // A minute without an underrun, counted from the last one, gives back 5 ms.
  clock->advance(std::chrono::seconds(59));
  ASSERT_TRUE(server->wait_frames(server->frame_count() + 5, std::chrono::seconds(2)));
  EXPECT_EQ(hub->playback_queue_ms_for(a), 60u);
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(eventually([&] { return hub->playback_queue_ms_for(a) == 55u; }));
  EXPECT_EQ(server->current_target(), 2640u);
  EXPECT_EQ(server->opens(), 1);

  // A reopened output keeps what the output learnt.
  server->fail_writes = true;
  ASSERT_TRUE(eventually([&] { return log.has("Lost the PulseAudio output"); }));
  server->fail_writes = false;
  ASSERT_TRUE(eventually([&] { return server->opens() == 2 && server->current_target() == 2640u; },
                         std::chrono::seconds(4)));
  EXPECT_TRUE(eventually([&] { return hub->playback_queue_ms_for(a) == 55u; }));
}

TEST_F(Hub, PlayoutOnAQuietOutputStartsBehindSilenceThatFillsTheQueueButForItsFirstFrame) {
  qt::CapturedLog log("quorbel_lib::audio::receiver=info,warn");
  const std::string a = add();
  ASSERT_TRUE(hub->start_endpoint(a));
  auto s1 = qt::insert_session(*hub->sessions(), 41, a);
  qt::PacketFeeder feeder({{s1, 0.5f}});
  // Frames that are all zeros, counted from the start of what was written; none later.
  auto leading_silence = [&] {
    const auto frames = server->frames();
    std::size_t leading = 0;
    while (leading < frames.size() && all_samples(frames[leading].samples, 0.0f)) ++leading;
    std::size_t later = 0;
    for (std::size_t i = leading; i < frames.size(); ++i) later += all_samples(frames[i].samples, 0.0f) ? 1 : 0;
    return std::pair{leading, later};
  };

  // A 20 ms queue holds two frames: one of silence, then the stream.
  ASSERT_TRUE(server->wait_frames(12, std::chrono::seconds(3)));
  EXPECT_EQ(leading_silence(), (std::pair<std::size_t, std::size_t>{1, 0}));

  // Grown to 40 ms, then reopened: the new stream starts empty and takes three frames of
  // silence before the stream's own.
  server->underrun();
  server->underrun();
  ASSERT_TRUE(eventually([&] { return hub->playback_queue_ms_for(a) == 40u; }));
  server->fail_writes = true;
  ASSERT_TRUE(eventually([&] { return log.has("Lost the PulseAudio output"); }));
  server->clear_frames();
  server->fail_writes = false;
  ASSERT_TRUE(eventually([&] { return server->opens() == 2; }, std::chrono::seconds(4)));
  ASSERT_TRUE(server->wait_frames(12, std::chrono::seconds(3)));
  EXPECT_EQ(leading_silence(), (std::pair<std::size_t, std::size_t>{3, 0}));
}

TEST_F(Hub, AFrameIsMixedOnlyOnceTheOutputHasRoomForHalfOfItAndALongWaitIsAStall) {
  const std::string a = add();
  ASSERT_TRUE(hub->start_endpoint(a));
  auto s1 = qt::insert_session(*hub->sessions(), 51, a);
  qt::PacketFeeder feeder({{s1, 0.5f}});
  ASSERT_TRUE(server->wait_frames(20, std::chrono::seconds(3)));
  auto pops = [&] { return (*s1->lock())->pop_index(); };

  // No room: nothing is mixed, so nothing waits in the mixer for the server.
  server->hold_room();
  ASSERT_TRUE(eventually([&] { return server->waiting_for_room(); }));
  const auto popped = pops();
  const auto written = server->frame_count();
  constexpr std::chrono::duration<double, std::milli> held{400};
  std::this_thread::sleep_for(held);
  EXPECT_EQ(pops(), popped);
  EXPECT_EQ(server->frame_count(), written);

  // The wait was far beyond a frame's time: the output stalled, and the pop after it is
  // not counted late (it would be by nearly the whole hold, and the target would follow).
  // Half the hold leaves room for the pops a busy machine makes late on its own.
  server->release_room();
  ASSERT_TRUE(server->wait_frames(written + 10, std::chrono::seconds(2)));
  {
    auto buffer = s1->lock();
    EXPECT_LT((*buffer)->playout().peak_ms, held.count() / 2);
  }
  for (std::size_t asked : server->room_asked()) EXPECT_EQ(asked, audio::MIX_ROOM_BYTES);
  EXPECT_EQ(audio::MIX_ROOM_BYTES, 1920u) << "half of a 10 ms stereo frame";
}
