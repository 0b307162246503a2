// Inbound sessions end to end on the loopback: senders run the real handshake against
// the hub's listener, then send sealed datagrams to its UDP port. Output goes to the
// fake sound server.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "audio/link/control_link.hpp"
#include "audio/link/handshake.hpp"
#include "audio/receiver/receiver.hpp"
#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/subprocess.hpp"
#include "fixtures/fakes/fake_playback_server.hpp"
#include "fixtures/rigs/packet_feeder.hpp"
#include "support/net/sockets.hpp"

namespace audio = quorbel::audio;
namespace discovery = quorbel::discovery;
namespace net = quorbel::support::net;
namespace qt = quorbel::testing;
using qt::eventually;

namespace {

class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    id = hub->add(std::nullopt).id;
    ASSERT_TRUE(hub->start_endpoint(id));
  }

  audio::SenderSession connect() {
    auto session = audio::try_handshake("127.0.0.1", id);
    EXPECT_TRUE(session) << (session ? "" : session.error().message);
    return std::move(*session);
  }
  // True when the peer closed the link within the limit.
  static bool closed_by_peer(net::TcpStream& stream, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    std::uint8_t byte = 0;
    auto got = stream.read_some(std::span(&byte, 1), limit);
    return got && *got == 0;
  }
  bool in_use(std::uint32_t stream_id) { return (*hub->streams_in_use()->lock())->contains(stream_id); }

  std::shared_ptr<qt::FakePlaybackServer> server = std::make_shared<qt::FakePlaybackServer>();
  discovery::AdvertisedReceiversCell cell = std::make_shared<discovery::AdvertisedReceivers>();
  std::unique_ptr<audio::ReceiverHub> hub = std::make_unique<audio::ReceiverHub>(cell, server->devices());
  std::string id;
};

}  // namespace

TEST_F(Intake, AtMostSixteenSessionsAndSessionsEndWithTheirLink) {
  qt::CapturedLog log("quorbel_lib::audio::receiver=info,warn");
  std::vector<audio::SenderSession> sessions;
  for (int i = 0; i < 16; ++i) sessions.push_back(connect());
  ASSERT_TRUE(eventually([&] { return hub->inbound_count() == 16; }));
  for (const auto& s : sessions) EXPECT_TRUE(in_use(s.stream_id));

  auto info = hub->list().at(0);
  EXPECT_EQ(info.inbound_sessions, 16u);
  ASSERT_EQ(info.inbound_streams.size(), 16u);
  EXPECT_EQ(info.inbound_streams[0].peer_ip, "127.0.0.1");
  EXPECT_EQ(info.inbound_streams[0].sender_id, std::nullopt);
  EXPECT_EQ(info.latency_ms, 0u) << "admitted but not playing";

  // The 17th agrees a key but is turned away, and its link closes at once.
  auto extra = connect();
  EXPECT_TRUE(closed_by_peer(extra.stream));
  EXPECT_EQ(hub->inbound_count(), 16u);
  EXPECT_FALSE(in_use(extra.stream_id));
  EXPECT_TRUE(log.has("[RECEIVER] Too many streams; dropping one from 127.0.0.1:"));

  // A sender that leaves takes its session with it; then there is room again.
  const auto gone = sessions.front().stream_id;
  sessions.front().stream.close();
  ASSERT_TRUE(eventually([&] { return hub->inbound_count() == 15; }));
  EXPECT_FALSE(in_use(gone));
  EXPECT_TRUE(eventually([&] { return log.has(fmt::format("[RECEIVER] Stream {} closed", gone)); }));
  auto next = connect();
  ASSERT_TRUE(eventually([&] { return hub->inbound_count() == 16; }));
  EXPECT_FALSE(closed_by_peer(next.stream, std::chrono::milliseconds(300)));

  // The sender's information arrives on the control link.
  ASSERT_TRUE(audio::send_sender_info(next.stream, next.cipher, {"tx-0000abcd", "Studio \"A\""}));
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : hub->inbound_streams_for(id))
      if (s.sender_label == "Studio \"A\"" && s.sender_id == "tx-0000abcd") return true;
    return false;
  }));
  EXPECT_TRUE(log.has(fmt::format("[RECEIVER] Stream {} is \"Studio \"A\"\" (tx-0000abcd)", next.stream_id)));

  // Stopping the endpoint ends every session; their senders see the links close, and the
  // control threads leave without a "closed" line of their own.
  const auto closed_lines = log.matching("closed").size();
  ASSERT_TRUE(hub->stop_endpoint(id));
  EXPECT_EQ(hub->inbound_count(), 0u);
  EXPECT_TRUE(closed_by_peer(next.stream));
  EXPECT_TRUE(closed_by_peer(sessions.back().stream));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::size_t receiver_closed = 0;
  for (const auto& line : log.matching("closed"))
    if (line.find("[RECEIVER] Stream") != std::string::npos) ++receiver_closed;
  EXPECT_EQ(receiver_closed, 1u);
  (void)closed_lines;
}

TEST_F(Intake, SessionsForAStoppedEndpointAreTurnedAway) {
  qt::CapturedLog log("quorbel_lib::audio::receiver=info,warn");
  auto listener = net::TcpListener::bind(*net::SocketAddr::parse_ip("127.0.0.1", 0));
  ASSERT_TRUE(listener);
  auto addr = listener->local_addr();
  auto client = net::TcpStream::connect(*addr, std::chrono::seconds(1));
  ASSERT_TRUE(client);
  auto accepted = listener->accept(std::chrono::seconds(1));
  ASSERT_TRUE(accepted && *accepted);

  auto callback = audio::make_session_callback(
      audio::IntakeShared{hub->sessions(), std::make_shared<std::atomic<bool>>(true),
                          std::make_shared<audio::EndpointIdSet>(), hub->streams_in_use()});
  callback(77, audio::SessionCipher(quorbel::crypto::Key32{}), std::move(**accepted), "127.0.0.1:5000", id);
  EXPECT_TRUE(log.has("[RECEIVER] Dropping stream 77: receiver stopped"));
  EXPECT_EQ(hub->inbound_count(), 0u);
  EXPECT_FALSE(in_use(77));
  EXPECT_TRUE(closed_by_peer(*client));
}

TEST(IntakePeerAddress, TheAddressAloneWhenTheTextIsASocketAddress) {
  struct Case {
    const char* peer;
    const char* ip;
  };
  const Case cases[] = {
      {"192.168.1.4:45000", "192.168.1.4"},
      {"[fe80::1]:45000", "fe80::1"},
      {"[::ffff:10.0.0.1]:1", "::ffff:10.0.0.1"},
      {"fe80::1", "fe80::1"},
      {"host.lan:45000", "host.lan:45000"},
      {"192.168.1.4", "192.168.1.4"},
      {"192.168.1.4:99999", "192.168.1.4:99999"},
      {"[192.168.1.4]:1", "[192.168.1.4]:1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(audio::peer_ip_of(c.peer), c.ip) << c.peer;
}

TEST_F(Intake, DemultiplexerFilesOnlyAuthenticatedDatagramsOfKnownSessions) {
  qt::CapturedLog log("quorbel_lib::audio::receiver=debug,warn");
  auto session = connect();
  ASSERT_TRUE(eventually([&] { return hub->inbound_count() == 1; }));
  auto udp = net::UdpSocket::open(AF_INET);
  ASSERT_TRUE(udp);
  const auto to = *net::SocketAddr::parse_ip("127.0.0.1", audio::AUDIO_UDP_PORT);
  const std::vector<float> samples(960, 0.25f);
  const auto payload = audio::encode_pcm_samples(samples);
  auto datagram = [&](std::uint32_t stream_id, std::uint32_t seq) {
    return *session.cipher.seal_packet(stream_id, seq, audio::PayloadKind::PcmStereo, payload);
  };
  auto send = [&](const std::vector<std::uint8_t>& bytes) { ASSERT_TRUE(udp->send_to(bytes, to)); };
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };

  send(datagram(session.stream_id, 0));
  ASSERT_TRUE(eventually([&] { return hub->packets() == 1; }));
  EXPECT_TRUE(eventually([&] { return log.has("[RECEIVER] Received packet #0"); }));

  // Dropped without a word: bad headers, and a stream id that has no session.
  auto bad_magic = datagram(session.stream_id, 1);
  bad_magic[0] = 'X';
  auto bad_version = datagram(session.stream_id, 1);
  bad_version[4] = 2;
  auto bad_kind = datagram(session.stream_id, 1);
  bad_kind[5] = 3;
  auto shorter = datagram(session.stream_id, 1);
  shorter.resize(13);
  for (const auto& bytes : {bad_magic, bad_version, bad_kind, shorter, datagram(session.stream_id + 1000, 1)}) send(bytes);
  settle();
  EXPECT_EQ(hub->packets(), 1u);
  EXPECT_FALSE(log.has("Dropping unauthenticated"));

  // Dropped with the debug line: a wrong tag, another key, a datagram over 8192 bytes.
  auto wrong_tag = datagram(session.stream_id, 1);
  wrong_tag.back() ^= 0x01;
  audio::SessionCipher stranger(quorbel::crypto::Key32{1});
  auto foreign = *stranger.seal_packet(session.stream_id, 1, audio::PayloadKind::PcmStereo, payload);
  const std::vector<std::uint8_t> big_payload(9000, 0);
  auto oversized = *session.cipher.seal_packet(session.stream_id, 1, audio::PayloadKind::PcmStereo, big_payload);
  for (const auto& bytes : {wrong_tag, foreign, oversized}) send(bytes);
  ASSERT_TRUE(eventually([&] { return log.matching("[RECEIVER] Dropping unauthenticated packet from 127.0.0.1:").size() == 3; }));
  EXPECT_EQ(hub->packets(), 1u);

  // Everything that authenticates is counted, also what the buffer then drops as late.
  for (std::uint32_t seq = 1; seq <= 100; ++seq) {
    send(datagram(session.stream_id, seq));
    if (seq % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(eventually([&] { return hub->packets() == 101; }));
  EXPECT_TRUE(eventually([&] { return log.has("[RECEIVER] Received packet #100"); }));
  EXPECT_FALSE(log.has("[RECEIVER] Received packet #99"));
  ASSERT_TRUE(eventually([&] { return hub->latency_ms_for(id) >= 20; })) << "the session's buffer plays";
  // Its audio reaches the output at the value sent.
  ASSERT_TRUE(eventually([&] {
    for (const auto& frame : server->frames())
      if (std::fabs(frame.samples[100] - 0.25f) < 1e-4f) return true;
    return false;
  }));
}

TEST(IntakeMixSource, StatisticsEveryFiveHundredPlayingFrames) {
  qt::CapturedLog log("quorbel_lib::audio::receiver=info,warn");
  auto sessions = std::make_shared<audio::SessionTable>();
  auto routes = std::make_shared<audio::RouteTable>();
  auto target = std::make_shared<std::atomic<std::uint32_t>>(20);
  (**routes->lock())["rx-a"] = audio::Route{"default", 1.0f};
  (**routes->lock())["rx-b"] = audio::Route{"pulse_sink:b", 1.0f};
  auto jitter = qt::insert_session(*sessions, 1, "rx-a");
  auto elsewhere = qt::insert_session(*sessions, 2, "rx-b");
  audio::MixSource source("default", sessions, routes, target);

  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(source.next_frame(now)) << "nothing plays yet";
  EXPECT_EQ(source.frames(), 0u);
  EXPECT_EQ(*target, 20u);

  std::uint32_t seq = 0;
  auto push = [&](std::uint32_t count) {
    auto buffer = jitter->lock();
    for (std::uint32_t i = 0; i < count; ++i) (*buffer)->push_packet(seq++, qt::constant_packet(0.1f));
  };
  push(2);
  seq += 1;  // one number never sent: lost when its turn comes
  for (int cycle = 1; cycle <= 499; ++cycle) {
    push(1);
    auto frame = source.next_frame(now + std::chrono::milliseconds(10 * cycle));
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 960u);
  }
  EXPECT_EQ(source.frames(), 499u);
  EXPECT_FALSE(log.has("last 5 s"));
  {
    auto buffer = elsewhere->lock();
    EXPECT_EQ((*buffer)->pop_index(), 0u) << "a stream routed elsewhere is not played here";
  }
  push(1);
  ASSERT_TRUE(source.next_frame(now + std::chrono::milliseconds(5000)));
  const auto lines = log.matching("[RECEIVER] default: last 5 s: ");
  ASSERT_EQ(lines.size(), 1u);
  const unsigned target_packets = (*jitter->lock())->target_packets();
  EXPECT_NE(lines[0].find(fmt::format("1 packets lost, 0 late, 0 frames stalled, jitter target {} ms",
                                      std::clamp(10u * target_packets, 20u, 500u))),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(*target, std::clamp(10u * target_packets, 20u, 500u));
}

TEST(IntakeMixSource, AnOutputThatRanDryRestartsThePlayoutTimingBeforeItsNextPop) {
  // The output stalls 60 ms once in a steady stream while packets keep coming. Told of
  // the underrun before its next pop, the mixer does not count the stall as late pops, and
  // cuts the backlog to the target only when there is more of it than the fastest drift
  // rule starts at (2880 frames at a target of 2); left untold, the stall raises the
  // target by as much.
  struct Case {
    bool told;
    std::uint32_t backlog;  // packets that came during the stall
    bool cut;
  };
  for (const Case c : {Case{true, 6, true}, Case{true, 2, false}, Case{false, 6, false}}) {
    SCOPED_TRACE(testing::Message() << c.told << " " << c.backlog);
    auto sessions = std::make_shared<audio::SessionTable>();
    auto routes = std::make_shared<audio::RouteTable>();
    auto target = std::make_shared<std::atomic<std::uint32_t>>(20);
    (**routes->lock())["rx-a"] = audio::Route{"default", 1.0f};
    auto jitter = qt::insert_session(*sessions, 1, "rx-a");
    audio::MixSource source("default", sessions, routes, target);
    std::uint32_t seq = 0;
    auto push = [&](std::uint32_t count) {
      auto buffer = jitter->lock();
      for (std::uint32_t i = 0; i < count; ++i) (*buffer)->push_packet(seq++, qt::constant_packet(0.1f));
    };
    push(2);
    auto at = std::chrono::steady_clock::now();
    for (int cycle = 0; cycle < 100; ++cycle) {
      push(1);
      at += std::chrono::milliseconds(10);
      ASSERT_TRUE(source.next_frame(at));
    }
    push(c.backlog);
    at += std::chrono::milliseconds(60);
    if (c.told) source.request_underrun_realign();
    ASSERT_TRUE(source.next_frame(at));
    {
      auto buffer = jitter->lock();
      if (c.cut) {
        EXPECT_LE((*buffer)->buffered_packets(), 2u);
      } else {
        EXPECT_GE((*buffer)->buffered_packets(), c.backlog);
      }
    }
    for (int cycle = 0; cycle < 10; ++cycle) {
      push(1);
      at += std::chrono::milliseconds(10);
      ASSERT_TRUE(source.next_frame(at));
    }
    auto buffer = jitter->lock();
    if (c.told) {
      EXPECT_EQ((*buffer)->playout().peak_ms, 0.0);
      EXPECT_EQ((*buffer)->target_packets(), 2u);
      EXPECT_EQ(*target, 20u);
    } else {
      EXPECT_GT((*buffer)->playout().peak_ms, 45.0);
      EXPECT_GE((*buffer)->target_packets(), 7u);
    }
  }
}

// The independent Python peer (tests/audio/peer/audio_peer.py) as the sender: its
// handshake, sender information and sealed datagrams are accepted and played.
TEST_F(Intake, IndependentPeerStreamsToTheHub) {
  const std::string peer = std::string(QUORBEL_SOURCE_DIR) + "/tests/audio/peer/audio_peer.py";
  auto probe = qt::Subprocess::start({qt::system_python(), "-c", "import cryptography"});
  if (!probe || probe->wait(std::chrono::seconds(10)).value_or(1) != 0) {
    GTEST_SKIP() << "python3-cryptography is not installed";
  }
  auto sender = qt::Subprocess::start({qt::system_python(), peer, "send", "--receiver-id", id, "--kind", "pcm-stereo",
                                       "--count", "200", "--interval", "0.01", "--label", "Python peer", "--sender-id",
                                       "tx-0000beef", "--hold", "3"});
  ASSERT_TRUE(sender) << sender.error();
  auto first = sender->read_line(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("\"session\""), std::string::npos) << *first;
  ASSERT_TRUE(eventually([&] {
    auto streams = hub->inbound_streams_for(id);
    return streams.size() == 1 && streams[0].sender_label == "Python peer" && streams[0].sender_id == "tx-0000beef";
  }));
  // The peer sends its first datagram as soon as its confirmation is written; one that
  // overtakes the receiver's check of that confirmation belongs to no session yet and is
  // dropped (a slow build, such as the thread sanitizer's, shows it). Every later one counts.
  ASSERT_TRUE(eventually([&] { return hub->packets() >= 199; }, std::chrono::seconds(10)))
      << hub->packets() << " of 200 packets arrived";
  EXPECT_GE(hub->latency_ms_for(id), 20u);
  EXPECT_GT(server->frame_count(), 0u);
  // When the peer ends its link the session goes.
  ASSERT_TRUE(eventually([&] { return hub->inbound_count() == 0; }, std::chrono::seconds(10)));
  EXPECT_LE(hub->packets(), 200u);
  EXPECT_TRUE(sender->wait(std::chrono::seconds(5)).has_value());
}

// The demultiplexer takes the one acceptance rule of the receiving side: the same checks
// as the table test and the fuzz target, down to a stream id of 0, which no handshake
// ever gives, being dropped even where a session sits under it.
TEST_F(Intake, DemultiplexerAcceptsByTheSharedRuleAndDropsStreamIdZero) {
  const audio::SessionCipher cipher(quorbel::crypto::Key32{3});
  for (std::uint32_t stream_id : {0u, 5u}) {
    auto table = hub->sessions()->lock();
    (*table)->insert_or_assign(stream_id, audio::InboundSession{id, "10.0.0.1", std::nullopt,
                                                                std::make_shared<audio::JitterCell>(),
                                                                std::make_shared<std::atomic<bool>>(false), cipher});
  }
  auto udp = net::UdpSocket::open(AF_INET);
  ASSERT_TRUE(udp);
  const auto to = *net::SocketAddr::parse_ip("127.0.0.1", audio::AUDIO_UDP_PORT);
  const auto payload = audio::encode_pcm_samples(std::vector<float>(960, 0.1f));
  ASSERT_TRUE(udp->send_to(*cipher.seal_packet(0, 0, audio::PayloadKind::PcmStereo, payload), to));
  ASSERT_TRUE(udp->send_to(*cipher.seal_packet(5, 0, audio::PayloadKind::PcmStereo, payload), to));
  ASSERT_TRUE(eventually([&] { return hub->packets() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(hub->packets(), 1u) << "the datagram of stream 0 was filed";
}

// A receive that keeps failing (here the socket's descriptor no longer is a socket) is
// logged once and then counted every few seconds, and retried after a pause rather than
// in a tight loop.
TEST(IntakeDemultiplexer, APersistentSocketErrorIsLoggedOnceAndRetriedAfterAPause) {
  qt::CapturedLog log("quorbel_lib::audio::receiver=info,warn");
  auto socket = net::UdpSocket::open(AF_INET);
  ASSERT_TRUE(socket);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  ASSERT_GE(::dup2(null_fd, socket->fd()), 0);
  ::close(null_fd);
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::thread demux(audio::run_demultiplexer, running, std::make_shared<audio::SessionTable>(),
                    std::make_shared<std::atomic<std::uint64_t>>(0), std::move(*socket));
  ASSERT_TRUE(eventually([&] { return log.has("[RECEIVER] UDP error: "); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  running->store(false);
  demux.join();
  EXPECT_EQ(log.count("[RECEIVER] UDP error: "), 1u) << log.matching("UDP error").back();
  EXPECT_TRUE(log.has("[RECEIVER] UDP demux stopped"));
}

// One session's samples cannot silence the output it shares: values that are not finite
// play as 0 and huge ones are bounded before they are summed or interpolated, so the
// other stream's tone plays on.
TEST_F(Intake, AHostileSessionBesideAValidOneLeavesTheValidTonePlaying) {
  auto valid = connect();
  auto hostile = connect();
  ASSERT_TRUE(eventually([&] { return hub->inbound_count() == 2; }));
  auto udp = net::UdpSocket::open(AF_INET);
  ASSERT_TRUE(udp);
  const auto to = *net::SocketAddr::parse_ip("127.0.0.1", audio::AUDIO_UDP_PORT);
  const float inf = std::numeric_limits<float>::infinity();
  const auto tone = audio::encode_pcm_samples(std::vector<float>(960, 0.25f));
  struct Phase {
    const char* what;
    std::vector<float> samples;
    bool silent;  // what the hostile stream adds once bounded
  };
  std::vector<float> not_finite(960);
  std::vector<float> huge(960);
  for (std::size_t i = 0; i < 960; ++i) {
    not_finite[i] = i % 3 == 0 ? std::nanf("") : (i % 3 == 1 ? inf : -inf);
    huge[i] = i % 2 == 0 ? 3e38f : -3e38f;
  }
  std::uint32_t seq = 0;
  for (const Phase& phase : {Phase{"not finite", not_finite, true}, Phase{"near the float limit", huge, false}}) {
    const auto poison = audio::encode_pcm_samples(phase.samples);
    server->clear_frames();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 150; ++i, ++seq) {
      ASSERT_TRUE(udp->send_to(*valid.cipher.seal_packet(valid.stream_id, seq, audio::PayloadKind::PcmStereo, tone), to));
      ASSERT_TRUE(
          udp->send_to(*hostile.cipher.seal_packet(hostile.stream_id, seq, audio::PayloadKind::PcmStereo, poison), to));
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    const auto frames = server->frames();
    ASSERT_GT(frames.size(), 50u) << phase.what;
    std::size_t bad = 0;
    std::size_t tone_frames = 0;
    for (const auto& frame : frames) {
      bool tone_frame = true;
      for (float s : frame.samples) {
        if (!std::isfinite(s) || std::fabs(s) > 1.0f) ++bad;
        if (std::fabs(s - 0.25f) > 1e-4f) tone_frame = false;
      }
      if (tone_frame) ++tone_frames;
    }
    EXPECT_EQ(bad, 0u) << phase.what << ": samples out of range at the output";
    if (phase.silent) {
      // The hostile stream adds silence: what plays is the valid tone itself.
      EXPECT_GT(tone_frames, 50u) << phase.what;
    }
  }
  EXPECT_EQ(hub->inbound_count(), 2u);
}

// The loss figure is counted per session: the losses of a session that ended are not
// reported in the line of the sessions that play on.
TEST(IntakeMixSource, ASessionsLossesLeaveWithTheSession) {
  qt::CapturedLog log("quorbel_lib::audio::receiver=info,warn");
  auto sessions = std::make_shared<audio::SessionTable>();
  auto routes = std::make_shared<audio::RouteTable>();
  auto target = std::make_shared<std::atomic<std::uint32_t>>(20);
  (**routes->lock())["rx-a"] = audio::Route{"default", 1.0f};
  auto leaving = qt::insert_session(*sessions, 1, "rx-a");
  auto staying = qt::insert_session(*sessions, 2, "rx-a");
  audio::MixSource source("default", sessions, routes, target);

  std::uint32_t leaving_seq = 0;
  std::uint32_t staying_seq = 0;
  auto push = [](const std::shared_ptr<audio::JitterCell>& cell, std::uint32_t& seq, int count) {
    auto buffer = cell->lock();
    for (int i = 0; i < count; ++i) (*buffer)->push_packet(seq++, qt::constant_packet(0.1f));
  };
  push(leaving, leaving_seq, 2);
  leaving_seq += 3;  // three numbers never sent: lost when their turn comes
  push(staying, staying_seq, 2);
  const auto now = std::chrono::steady_clock::now();
  for (int cycle = 1; cycle <= 500; ++cycle) {
    if (cycle <= 50) push(leaving, leaving_seq, 1);
    if (cycle == 50) {
      EXPECT_GE((*leaving->lock())->pop_index(), 40u);
      (**sessions->lock()).erase(1);  // the session ends
    }
    push(staying, staying_seq, 1);
    ASSERT_TRUE(source.next_frame(now + std::chrono::milliseconds(10 * cycle)));
  }
  const auto lines = log.matching("[RECEIVER] default: last 5 s: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": 0 packets lost,"), std::string::npos) << lines[0];
}
