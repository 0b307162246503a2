// The sender-information frame and the watch of the control link, on real loopback
// connections.
#include "audio/link/control_link.hpp"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "audio/link/handshake.hpp"
#include "fixtures/common/captured_log.hpp"
#include "fixtures/env/netns_lab.hpp"

using namespace quorbel::audio;
namespace crypto = quorbel::crypto;
namespace net = quorbel::support::net;
using namespace std::chrono_literals;
using quorbel::testing::CapturedLog;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Pair {
  net::TcpStream a, b;
};

Pair connected_pair() {
  auto listener = *net::TcpListener::bind(*net::SocketAddr::parse_ip("127.0.0.1", 0));
  auto a = *net::TcpStream::connect(*listener.local_addr(), 1s);
  auto b = std::move(**listener.accept(1s));
  return {std::move(a), std::move(b)};
}

const SessionCipher CIPHER(crypto::Key32{7, 7, 7});

Bytes frame_of(std::string_view json, const SessionCipher& cipher = CIPHER) {
  auto sealed = *cipher.seal(SENDER_INFO_NONCE, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
                             SENDER_INFO_MAGIC);
  Bytes f(6 + sealed.size());
  std::memcpy(f.data(), "TOI1", 4);
  f[4] = static_cast<std::uint8_t>(sealed.size());
  f[5] = static_cast<std::uint8_t>(sealed.size() >> 8);
  std::memcpy(f.data() + 6, sealed.data(), sealed.size());
  return f;
}

std::optional<SenderInfo> read_from_bytes(const Bytes& bytes) {
  auto p = connected_pair();
  EXPECT_TRUE(p.a.write_all(bytes, 1s));
  return read_sender_info(p.b, CIPHER);
}

}  // namespace

TEST(SenderInfoFrame, RoundTripCutsTheLabelByCharacters) {
  std::string accents;
  for (int i = 0; i < 64; ++i) accents += "\xc3\xa9";
  struct Case {
    std::string label, expect;
  };
  const Case cases[] = {
      {std::string(70, 'L'), std::string(64, 'L')},
      {accents, accents},
      {accents + "xyz", accents},
      {"Desk \"mic\" \\ 1", "Desk \"mic\" \\ 1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto p = connected_pair();
    ASSERT_TRUE(send_sender_info(p.a, CIPHER, {"tx-0123abcd", c.label}));
    auto got = read_sender_info(p.b, CIPHER);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, "tx-0123abcd");
    EXPECT_EQ(got->label, c.expect);
  }
  EXPECT_EQ(*sender_info_json({"a", "b\n"}), R"({"id":"a","label":"b\n"})");
}

TEST(SenderInfoFrame, TooLongOrUnencodableIsNotWritten) {
  auto p = connected_pair();
  auto r = send_sender_info(p.a, CIPHER, {std::string(1000, 'i'), "label"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Sender info is too long");
  // JSON text of 1008 bytes is the most that fits.
  std::string id(1008 - std::string(R"({"id":"","label":""})").size(), 'i');
  EXPECT_TRUE(encode_sender_info_frame(CIPHER, {id, ""}).has_value());
  EXPECT_FALSE(encode_sender_info_frame(CIPHER, {id + "i", ""}).has_value());

  auto bad = send_sender_info(p.a, CIPHER, {"tx-\xff", "x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Sender info encode failed: ")) << bad.error();
  p.a.close();
  std::array<std::uint8_t, 1> b{};
  EXPECT_EQ(p.b.read_some(b, 1s).value_or(99), 0u);  // nothing was written before the close
}

TEST(SenderInfoFrame, ReaderAcceptsOnlyWellFormedFrames) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<SenderInfo> expect;
  };
  auto with_length = [](std::uint16_t n) { return Bytes{'T', 'O', 'I', '1', static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)}; };
  auto altered = frame_of(R"({"id":"a","label":"b"})");
  altered[10] ^= 1;
  const Case cases[] = {
      {"object", frame_of(R"({"id":"tx-1","label":"Mic"})"), SenderInfo{"tx-1", "Mic"}},
      {"members reordered, extra member", frame_of(R"({"label":"Mic","id":"tx-1","n":5})"), SenderInfo{"tx-1", "Mic"}},
      {"array form", frame_of(R"(["tx-1","Mic"])"), SenderInfo{"tx-1", "Mic"}},
      {"white space around", frame_of(" {\"id\":\"tx-1\",\"label\":\"Mic\"} \n"), SenderInfo{"tx-1", "Mic"}},
      {"controls dropped", frame_of(R"({"id":"tx-1\u0007","label":"M\u001b[2Ji\nc\u0085"})"), SenderInfo{"tx-1", "M[2Jic"}},
      {"label missing", frame_of(R"({"id":"tx-1"})"), std::nullopt},
      {"label not text", frame_of(R"({"id":"tx-1","label":5})"), std::nullopt},
      {"member twice", frame_of(R"({"id":"tx-1","id":"tx-2","label":"Mic"})"), std::nullopt},
      {"array of three", frame_of(R"(["tx-1","Mic","x"])"), std::nullopt},
      {"trailing text", frame_of(R"({"id":"tx-1","label":"Mic"} x)"), std::nullopt},
      {"not json", frame_of("hello"), std::nullopt},
      {"other key", frame_of(R"({"id":"a","label":"b"})", SessionCipher(crypto::Key32{8})), std::nullopt},
      {"altered", altered, std::nullopt},
      {"foreign magic", [] { auto f = frame_of(R"(["a","b"])"); f[3] = '2'; return f; }(), std::nullopt},
      {"sealed part under a tag", [&] { auto f = with_length(10); f.resize(16); return f; }(), std::nullopt},
      {"short header", Bytes{'T', 'O', 'I'}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_from_bytes(c.bytes), c.expect);
  }

  // A length over 1024 is refused at once, without waiting for the bytes it announces.
  auto p = connected_pair();
  ASSERT_TRUE(p.a.write_all(with_length(1025), 1s));
  auto start = Clock::now();
  EXPECT_FALSE(read_sender_info(p.b, CIPHER).has_value());
  EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(SenderInfoFrame, LateFrameCountsAsNone) {
  auto p = connected_pair();
  auto writer = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(2s);
    return send_sender_info(p.a, CIPHER, {"tx-1", "late"});
  });
  auto start = Clock::now();
  EXPECT_FALSE(read_sender_info(p.b, CIPHER).has_value());
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 1800ms);
  EXPECT_TRUE(writer.get().has_value());
}

TEST(ControlLink, StopEndsTheWatchAndThePeerSeesTheClose) {
  CapturedLog log("quorbel_lib::audio::crypto=debug");
  auto p = connected_pair();
  std::atomic<bool> stop{false}, running{true}, peer_stop{false};
  auto watcher = std::async(std::launch::async, [&] { return watch_control_link(std::move(p.a), stop, running); });
  auto peer = std::async(std::launch::async, [&] { return watch_control_link(std::move(p.b), peer_stop, running); });
  std::this_thread::sleep_for(300ms);
  auto start = Clock::now();
  stop = true;
  EXPECT_FALSE(watcher.get());
  EXPECT_LT(Clock::now() - start, 700ms);
  EXPECT_TRUE(peer.get());
  EXPECT_TRUE(log.has("[HANDSHAKE] Control link closed by peer"));
}

TEST(ControlLink, BytesAreIgnoredAndRunningFlagStops) {
  auto p = connected_pair();
  std::atomic<bool> stop{false}, running{true};
  auto watcher = std::async(std::launch::async, [&] { return watch_control_link(std::move(p.b), stop, running); });
  const std::uint8_t noise[] = {1, 2, 3, 4};
  ASSERT_TRUE(p.a.write_all(noise, 1s));
  EXPECT_EQ(watcher.wait_for(400ms), std::future_status::timeout);
  running = false;
  EXPECT_EQ(watcher.wait_for(400ms), std::future_status::ready);
  EXPECT_FALSE(watcher.get());
}

TEST(ControlLink, ResetIsReportedWithItsCategory) {
  CapturedLog log("quorbel_lib::audio::crypto=debug");
  auto p = connected_pair();
  std::atomic<bool> stop{false}, running{true};
  // Unread data at close makes the kernel send a reset instead of an orderly end.
  const std::uint8_t unread[] = {9};
  ASSERT_TRUE(p.b.write_all(unread, 1s));
  std::this_thread::sleep_for(50ms);
  linger hard{1, 0};
  ::setsockopt(p.a.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  auto watcher = std::async(std::launch::async, [&] { return watch_control_link(std::move(p.b), stop, running); });
  std::this_thread::sleep_for(100ms);
  p.a.close();
  EXPECT_TRUE(watcher.get());
  EXPECT_TRUE(log.has("[HANDSHAKE] Control link error: Connection reset by peer (os error 104) (ConnectionReset)"));
}

TEST(ControlLink, PreparedStreamHasKeepAliveAndNoDelay) {
  auto p = connected_pair();
  prepare_control_stream(p.a);
  auto get = [&](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(p.a.fd(), level, name, &v, &len);
    return v;
  };
  EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 5);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 25);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
}

TEST(ControlLink, VanishedPeerEndsTheWatchThroughKeepAlive) {
  auto lab = quorbel::testing::NetnsLab::create(2);
  if (!lab) GTEST_SKIP() << lab.error();
  auto& net_lab = **lab;
  CapturedLog log("quorbel_lib::audio::crypto=debug");
  std::promise<net::TcpStream> receiver_end;
  auto listen_done = std::async(std::launch::async, [&] {
    net_lab.enter(0);
    auto listener = net::TcpListener::bind(*net::SocketAddr::parse_ip(net_lab.ip(0), HANDSHAKE_TCP_PORT));
    auto accepted = listener->accept(5s);
    auto r = accept_handshake(std::move(**accepted), {}, {"rx-lan"});
    ASSERT_TRUE(r.has_value()) << r.error();
    receiver_end.set_value(std::move(r->stream));
  });
  std::optional<SenderSession> sender;
  std::thread dialer = net_lab.spawn_in(1, [&] {
    std::this_thread::sleep_for(200ms);
    auto r = try_handshake(net_lab.ip(0), "rx-lan");
    if (r) sender.emplace(std::move(*r));
  });
  dialer.join();
  listen_done.get();
  ASSERT_TRUE(sender.has_value());
  auto stream = receiver_end.get_future().get();

  // The sender's device drops off the network without closing anything.
  net_lab.set_link(1, false);
  std::atomic<bool> stop{false}, running{true};
  auto start = Clock::now();
  auto watch = std::async(std::launch::async, [&] { return watch_control_link(std::move(stream), stop, running); });
  ASSERT_EQ(watch.wait_for(90s), std::future_status::ready) << "keep-alive did not end the link";
  EXPECT_TRUE(watch.get());
  // 30 s after the handshake's last answer: a lossy link's lost probes do not end it
  // sooner (control_link_lossy_itest), a vanished peer is noticed no later.
  auto took = Clock::now() - start;
  EXPECT_GE(took, 20s);
  EXPECT_LT(took, 36s);
  EXPECT_TRUE(log.has("[HANDSHAKE] Control link error: "));
}
