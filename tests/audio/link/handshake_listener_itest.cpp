// The handshake listener on its real port (each test binary runs in a network namespace
// of its own), with real senders and silent or impatient peers.
#include "audio/link/handshake_listener.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/link/handshake.hpp"
#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/eventually.hpp"

using namespace quorbel::audio;
namespace crypto = quorbel::crypto;
namespace net = quorbel::support::net;
using namespace std::chrono_literals;
using quorbel::testing::CapturedLog;
using Clock = std::chrono::steady_clock;

namespace {

struct Session {
  std::uint32_t stream_id;
  SessionCipher cipher;
  net::TcpStream stream;
  std::string peer, receiver_id;
};

// A running listener whose sessions collect in a list.
class Listener {
 public:
  explicit Listener(std::set<std::string> ids = {"rx-0000beef"}) {
    active_ids->lock().value()->swap(ids);
    auto t = spawn_handshake_listener(running, streams, active_ids,
                                      [this](std::uint32_t id, SessionCipher c, net::TcpStream s, std::string peer,
                                             std::string rx) {
                                        std::lock_guard lock(mutex_);
                                        sessions_.push_back({id, std::move(c), std::move(s), peer, rx});
                                        cv_.notify_all();
                                      });
    EXPECT_TRUE(t.has_value()) << t.error();
    if (t) thread_ = std::move(*t);
  }
  ~Listener() { stop(); }
  std::chrono::nanoseconds stop() {
    running->store(false);
    auto start = Clock::now();
    if (thread_.joinable()) thread_.join();
    return Clock::now() - start;
  }
  std::optional<Session> wait_session(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !sessions_.empty(); })) return std::nullopt;
    auto s = std::move(sessions_.front());
    sessions_.erase(sessions_.begin());
    return s;
  }
  std::size_t session_count() {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }

  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<StreamIdSet> streams = std::make_shared<StreamIdSet>();
  std::shared_ptr<EndpointIdSet> active_ids = std::make_shared<EndpointIdSet>();

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Session> sessions_;
};

net::TcpStream dial() {
  return *net::TcpStream::connect(*net::SocketAddr::parse_ip("127.0.0.1", HANDSHAKE_TCP_PORT), 1s);
}

// A connection from another loopback address (any of 127.0.0.0/8).
net::TcpStream dial_from(const std::string& ip) {
  net::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto local = net::SocketAddr::parse_ip(ip, 0);
  EXPECT_EQ(::bind(fd.get(), local->raw(), local->length()), 0);
  auto target = net::SocketAddr::parse_ip("127.0.0.1", HANDSHAKE_TCP_PORT);
  EXPECT_EQ(::connect(fd.get(), target->raw(), target->length()), 0);
  return net::TcpStream(std::move(fd));
}

// True once a connection from `ip` is turned away at once, with a reset: its address is
// paused.
bool refused_at_once(const std::string& ip) {
  auto probe = dial_from(ip);
  std::array<std::uint8_t, 1> byte{};
  auto r = probe.read_some(byte, 300ms);
  return !r && r.error() == net::errno_text(ECONNRESET);
}

}  // namespace

TEST(HandshakeListener, HandsSessionsToTheCallback) {
  CapturedLog log("quorbel_lib::audio::crypto=debug");
  Listener listener;
  auto sent = try_handshake("127.0.0.1", "rx-0000beef");
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  auto got = listener.wait_session(2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->stream_id, sent->stream_id);
  EXPECT_TRUE(got->cipher == sent->cipher);
  EXPECT_EQ(got->receiver_id, "rx-0000beef");
  EXPECT_EQ(got->peer, sent->stream.local_addr()->to_string());
  EXPECT_EQ(log.count("[HANDSHAKE] Listening on port 45680"), 1u);
  EXPECT_EQ(log.wait_count(fmt::format("[HANDSHAKE] Session {} → rx-0000beef from {}", got->stream_id, got->peer), 1), 1u);

  auto stopped = try_handshake("127.0.0.1", "rx-stopped");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_FALSE(stopped.error().fatal);
  EXPECT_EQ(listener.session_count(), 0u);
  EXPECT_EQ(log.wait_count("Failed from 127.0.0.1:", 1), 1u);
  EXPECT_EQ(log.count(": Unknown or stopped destination receiver"), 1u);
}

TEST(HandshakeListener, PoisonedEndpointSetTurnsEveryHelloAway) {
  Listener listener;
  listener.active_ids->poison_for_test();
  auto r = try_handshake("127.0.0.1", "rx-0000beef");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "That receiver is not available on the remote device (is it started?).");
}

// One address holds at most four places: a fifth connection from it is closed at once.
TEST(HandshakeListener, FifthConnectionFromOneAddressIsClosedAtOnce) {
  CapturedLog log("quorbel_lib::audio::crypto=debug");
  Listener listener;
  std::vector<net::TcpStream> silent;
  for (std::size_t i = 0; i < MAX_HANDSHAKES_PER_ADDRESS; ++i) silent.push_back(dial());
  std::this_thread::sleep_for(200ms);  // every one has its handshake thread

  auto extra = dial();
  std::array<std::uint8_t, 1> byte{};
  auto start = Clock::now();
  auto r = extra.read_some(byte, 2s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, 0u);  // closed without a reply
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(log.wait_count("[HANDSHAKE] Too many handshakes in progress; dropping 127.0.0.1:", 1), 1u);

  // One of the four goes away: its place is free for a real sender.
  silent.front().close();
  std::this_thread::sleep_for(200ms);
  auto sent = try_handshake("127.0.0.1", "rx-0000beef");
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_TRUE(listener.wait_session(2s).has_value());
}

// All sixteen places held by silent connections from other addresses: a sender still
// gets in, and the oldest connection of an address holding the most makes room for it.
TEST(HandshakeListener, FullPlacesMakeRoomForANewcomer) {
  Listener listener;
  std::vector<net::TcpStream> silent;
  for (int a = 2; a <= 5; ++a) {
    for (std::size_t i = 0; i < MAX_HANDSHAKES_PER_ADDRESS; ++i) silent.push_back(dial_from(fmt::format("127.0.0.{}", a)));
  }
  std::this_thread::sleep_for(200ms);
  auto start = Clock::now();
  auto sent = try_handshake("127.0.0.1", "rx-0000beef");
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(listener.wait_session(2s).has_value());
  int closed = 0;
  for (auto& s : silent) {
    std::array<std::uint8_t, 1> byte{};
    auto r = s.read_some(byte, 50ms);
    if (r && *r == 0) ++closed;
  }
  EXPECT_EQ(closed, 1) << "one connection of an address holding four made room";
}

// An address whose connections keep hanging up before their hello is refused at once,
// with a reset, for a pause; other addresses are not, and neither is a sender that keeps
// asking for a receiver that is not running, for the listener answered it each time. Once
// the pause is over the address is heard again.
TEST(HandshakeListener, AnAddressThatKeepsHangingUpIsRefusedForAPause) {
  CapturedLog log("quorbel_lib::audio::crypto=debug");
  Listener listener;
  for (int i = 0; i < 8; ++i) {
    auto r = try_handshake("127.0.0.1", "rx-stopped");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "That receiver is not available on the remote device (is it started?).");
  }
  // It opens and hangs up before its hello, again and again, until it is turned away: at
  // once, with a reset.
  ASSERT_TRUE(quorbel::testing::eventually([&] { return refused_at_once("127.0.0.2"); }, 20s, 0ms));
  // A connection's end counts before its line is written, so the line may follow the refusal.
  EXPECT_GE(log.wait_count("[HANDSHAKE] Failed from 127.0.0.2:", 4), 4u) << "three ends are tolerated";
  EXPECT_EQ(log.wait_count("[HANDSHAKE] Refusing 127.0.0.2 for ", 1), 1u);
  EXPECT_EQ(log.count(" ms: its connections keep ending without a handshake"), 1u);

  auto sent = try_handshake("127.0.0.1", "rx-0000beef");
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  ASSERT_TRUE(listener.wait_session(2s).has_value());

  // Once the pause is over, the address is heard again.
  crypto::EphemeralKey own;
  HelloMessage hello;
  hello.sender_public = own.public_key;
  std::memcpy(hello.destination.data(), "rx-0000beef", 11);
  EXPECT_TRUE(quorbel::testing::eventually(
      [&] {
        auto conn = dial_from("127.0.0.2");
        std::array<std::uint8_t, REPLY_LEN> reply{};
        return conn.write_all(encode_hello(hello), 1s) && conn.read_exact(reply, 2s);
      },
      10s, 200ms));
}

// Any host may stream to a running receiver, so a completed handshake proves nothing: it
// forgives its address the ends counted so far, and an address that then keeps hanging up
// is refused for a pause all the same.
TEST(HandshakeListener, ACompletedHandshakeDoesNotSpareAnAddressItsLaterEnds) {
  CapturedLog log("quorbel_lib::audio::crypto=debug");
  Listener listener;
  for (int i = 0; i < 3; ++i) dial_from("127.0.0.3").close();
  ASSERT_EQ(log.wait_count("[HANDSHAKE] Failed from 127.0.0.3:", 3), 3u);
  auto sent = sender_handshake(dial_from("127.0.0.3"), "rx-0000beef");
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  ASSERT_TRUE(listener.wait_session(2s).has_value());
  // Forgiven: three more ends are tolerated again; the fourth starts a pause.
  for (int i = 0; i < 3; ++i) dial_from("127.0.0.3").close();
  ASSERT_EQ(log.wait_count("[HANDSHAKE] Failed from 127.0.0.3:", 6), 6u);
  EXPECT_EQ(log.count("[HANDSHAKE] Refusing 127.0.0.3 for "), 0u);
  ASSERT_TRUE(quorbel::testing::eventually([&] { return refused_at_once("127.0.0.3"); }, 10s, 0ms));
  EXPECT_EQ(log.wait_count("[HANDSHAKE] Refusing 127.0.0.3 for ", 1), 1u);
}

TEST(HandshakeListener, SilentConnectionHoldsItsPlaceForAboutThreeSeconds) {
  CapturedLog log("quorbel_lib::audio::crypto=debug");
  Listener listener;
  auto quiet = dial();
  std::array<std::uint8_t, 1> byte{};
  auto start = Clock::now();
  auto r = quiet.read_some(byte, 5s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, 0u);
  auto held = Clock::now() - start;
  EXPECT_GE(held, 2900ms);
  EXPECT_LT(held, 4000ms);
  EXPECT_EQ(log.wait_count(": Handshake read failed: timed out", 1), 1u);
}

TEST(HandshakeListener, StopsPromptlyAndLetsStartedHandshakesFinish) {
  CapturedLog log("quorbel_lib::audio::crypto=debug");
  Listener listener;
  // A sender whose handshake is under way when the listener stops still gets its session.
  crypto::EphemeralKey own;
  auto conn = dial();
  std::this_thread::sleep_for(100ms);
  auto stopped_in = listener.stop();
  EXPECT_LT(stopped_in, 200ms);
  EXPECT_EQ(log.count("[HANDSHAKE] Listener stopped"), 1u);

  HelloMessage hello;
  hello.sender_public = own.public_key;
  std::memcpy(hello.destination.data(), "rx-0000beef", 11);
  ASSERT_TRUE(conn.write_all(encode_hello(hello), 1s));
  std::array<std::uint8_t, REPLY_LEN> reply_bytes{};
  ASSERT_TRUE(conn.read_exact(reply_bytes, 2s));
  auto reply = *parse_reply(reply_bytes);
  ASSERT_EQ(reply.status, 0);
  auto cipher = SessionCipher::from_shared(*crypto::x25519(own.secret, reply.receiver_public), own.public_key,
                                           reply.receiver_public);
  ASSERT_TRUE(conn.write_all(*cipher.confirm(SENDER_CONFIRM_NONCE, SENDER_CONFIRM_TEXT,
                                             confirm_ad(own.public_key, reply.receiver_public)),
                             1s));
  auto got = listener.wait_session(2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->cipher == cipher);
}

TEST(HandshakeListener, TakenPortIsReported) {
  auto squatter = net::TcpListener::bind(net::SocketAddr::ipv4_any(HANDSHAKE_TCP_PORT));
  ASSERT_TRUE(squatter.has_value());
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto r = spawn_handshake_listener(running, std::make_shared<StreamIdSet>(), std::make_shared<EndpointIdSet>(),
                                    [](auto, auto, auto, auto, auto) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Failed to bind handshake port 45680: Address already in use")) << r.error();
}
