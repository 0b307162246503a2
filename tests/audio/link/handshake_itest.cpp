// Both sides of the session handshake over loopback, against each other and against
// scripted peers that send exactly the bytes a misbehaving or older device would.
#include "audio/link/handshake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "i18n/i18n.hpp"
#include "support/net/handshake_places.hpp"

using namespace quorbel::audio;
namespace crypto = quorbel::crypto;
namespace net = quorbel::support::net;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Accepts one connection on a free loopback port and runs script on it in a thread.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(net::TcpStream&)> script, const char* ip = "127.0.0.1") {
    listener_ = *net::TcpListener::bind(*net::SocketAddr::parse_ip(ip, 0));
    port_ = listener_.local_addr()->port();
    thread_ = std::thread([this, script = std::move(script)] {
      auto accepted = listener_.accept(10s);
      if (accepted && *accepted) script(**accepted);
    });
  }
  ~ScriptedPeer() { thread_.join(); }
  std::uint16_t port() const { return port_; }

 private:
  net::TcpListener listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A receiver that answers every hello with the reply that make_reply builds from it.
std::function<void(net::TcpStream&)> answer_with(std::function<std::array<std::uint8_t, REPLY_LEN>(const HelloMessage&)> make_reply) {
  return [make_reply](net::TcpStream& s) {
    std::array<std::uint8_t, HELLO_LEN> hello{};
    if (!s.read_exact(hello, 3s)) return;
    (void)s.write_all(make_reply(*parse_hello(hello)), 3s);
    std::array<std::uint8_t, CONFIRM_LEN> confirm{};
    (void)s.read_exact(confirm, 2s);
  };
}

ReplyMessage honest_reply(const HelloMessage& hello, crypto::EphemeralKey& own, std::uint32_t stream_id) {
  ReplyMessage r;
  r.receiver_public = own.public_key;
  r.stream_id = stream_id;
  auto shared = *crypto::x25519(own.secret, hello.sender_public);
  auto cipher = SessionCipher::from_shared(shared, hello.sender_public, own.public_key);
  r.confirmation = *cipher.confirm(RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TEXT,
                                   confirm_ad(hello.sender_public, own.public_key));
  return r;
}

const PublicKey LOW_ORDER_KEY = {1};  // the point of order 1 (u = 1)

HelloMessage hello_for(std::string_view id, const PublicKey& key) {
  HelloMessage h;
  h.sender_public = key;
  std::memcpy(h.destination.data(), id.data(), id.size());
  return h;
}

}  // namespace

TEST(TryHandshake, FailsBeforeConnecting) {
  struct Case {
    std::string host, id, text;
  };
  const std::string long_id(65, 'a');
  const Case cases[] = {
      {"127.0.0.1", "", "A destination receiver must be selected"},
      {"127.0.0.1", long_id, "Destination receiver id is too long"},
      {"localhost", "rx-1", "Invalid handshake address: invalid socket address syntax"},
      {"10.0.0.1:80", "rx-1", "Invalid handshake address: invalid socket address syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.id);
    auto r = try_handshake(c.host, c.id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_TRUE(r.error().fatal);
  }
  quorbel::i18n::set_language("pt-BR");
  auto pt = try_handshake("127.0.0.1", "");
  quorbel::i18n::set_language("en");
  EXPECT_EQ(pt.error().message, "Selecione um receptor de destino");
}

TEST(TryHandshake, RepliesAndTheirOutcomes) {
  const std::string mismatch = "Receiver protocol version mismatch. Both devices must run the same Quorbel version.";
  struct Case {
    const char* what;
    std::function<std::array<std::uint8_t, REPLY_LEN>(const HelloMessage&)> reply;
    std::string text;
    bool fatal;
  };
  crypto::EphemeralKey own;
  auto with = [&](std::function<void(ReplyMessage&)> change, std::function<void(std::array<std::uint8_t, REPLY_LEN>&)> raw = {}) {
    return [&own, change, raw](const HelloMessage& h) {
      auto r = honest_reply(h, own, 1234);
      if (change) change(r);
      auto bytes = encode_reply(r);
      if (raw) raw(bytes);
      return bytes;
    };
  };
  const Case cases[] = {
      {"foreign magic", with({}, [](auto& b) { b[0] = 'X'; }), "Invalid handshake reply", true},
      {"format 2", with([](auto& r) { r.format_version = 2; }), mismatch, true},
      {"protocol 2", with([](auto& r) { r.protocol_version = 2; }), mismatch, true},
      {"status 2", with([](auto& r) { r.status = 2; }), mismatch, true},
      {"status 3", with([](auto& r) { r.status = 3; }),
       "That receiver is not available on the remote device (is it started?).", false},
      {"status 7", with([](auto& r) { r.status = 7; }), "Handshake rejected (7)", true},
      {"stream id 0", with([](auto& r) { r.stream_id = 0; }), "Receiver assigned invalid stream id", true},
      {"wrong confirmation", with([](auto& r) { r.confirmation[3] ^= 1; }), "Handshake confirmation failed", true},
      {"low-order key", with([](auto& r) { r.receiver_public = LOW_ORDER_KEY; }), "Handshake key exchange failed",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(answer_with(c.reply));
    auto start = Clock::now();
    auto r = try_handshake("127.0.0.1", "rx-1", peer.port());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(r.error().fatal, c.fatal);
    if (c.text == "Handshake confirmation failed") {
      EXPECT_GE(Clock::now() - start, 400ms);
    }
  }
}

TEST(TryHandshake, UserFacingTextsFollowTheLanguage) {
  crypto::EphemeralKey own;
  struct Case {
    std::uint8_t status;
    std::string portuguese;
  };
  const Case cases[] = {
      {2, "Versão de protocolo do receptor incompatível. Os dois dispositivos precisam usar a mesma versão do Quorbel."},
      {3, "Esse receptor não está disponível no outro dispositivo (ele foi iniciado?)."},
  };
  quorbel::i18n::set_language("pt-BR");
  for (const auto& c : cases) {
    ScriptedPeer peer(answer_with([&](const HelloMessage& h) {
      auto r = honest_reply(h, own, 5);
      r.status = c.status;
      return encode_reply(r);
    }));
    auto r = try_handshake("127.0.0.1", "rx-1", peer.port());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.portuguese);
  }
  quorbel::i18n::set_language("en");
}

TEST(TryHandshake, ConnectionTroubleIsNotFatal) {
  // Nothing listens on port 1 of loopback.
  auto refused = try_handshake("127.0.0.1", "rx-1", 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("Handshake connect failed: ")) << refused.error().message;
  EXPECT_FALSE(refused.error().fatal);

  ScriptedPeer silent([](net::TcpStream& s) {
    std::array<std::uint8_t, HELLO_LEN> hello{};
    (void)s.read_exact(hello, 1s);  // takes the hello and says nothing
    std::this_thread::sleep_for(3500ms);
  });
  auto start = Clock::now();
  auto r = try_handshake("127.0.0.1", "rx-1", silent.port());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Handshake read failed: timed out");
  EXPECT_FALSE(r.error().fatal);
  EXPECT_GE(Clock::now() - start, 2900ms);
}

TEST(TryHandshake, BracketsBareIpv6Addresses) {
  if (!net::SocketAddr::parse_ip("::1", 0) || !net::TcpListener::bind(*net::SocketAddr::parse_ip("::1", 0))) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    crypto::EphemeralKey own;
    ScriptedPeer peer(answer_with([&](const HelloMessage& h) { return encode_reply(honest_reply(h, own, 9)); }), "::1");
    auto r = try_handshake(host, "rx-1", peer.port());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->stream_id, 9u);
  }
}

namespace {


// Runs accept_handshake on a loopback connection; client gets the other end.
std::expected<ReceiverSession, std::string> accept_with(const std::function<void(net::TcpStream&)>& client,
                                                        std::set<std::uint32_t> in_use = {},
                                                        std::set<std::string> ids = {"rx-1a2b3c4d"}) {
  auto listener = *net::TcpListener::bind(*net::SocketAddr::parse_ip("127.0.0.1", 0));
  auto port = listener.local_addr()->port();
  std::thread t([&] {
    auto s = net::TcpStream::connect(*net::SocketAddr::parse_ip("127.0.0.1", port), 1s);
    if (s) client(*s);
  });
  auto accepted = listener.accept(5s);
  auto result = accept_handshake(std::move(**accepted), in_use, ids);
  t.join();
  return result;
}

}  // namespace

TEST(AcceptHandshake, HellosAndTheirReplies) {
  struct Case {
    const char* what;
    std::function<std::array<std::uint8_t, HELLO_LEN>(const PublicKey&)> hello;
    std::string error;           // empty: success
    int reply_status;            // -1: no reply at all
  };
  auto plain = [](std::string id, std::function<void(std::array<std::uint8_t, HELLO_LEN>&)> change = {}) {
    return [id, change](const PublicKey& key) {
      auto b = encode_hello(hello_for(id, key));
      if (change) change(b);
      return b;
    };
  };
  const Case cases[] = {
      {"exact id", plain("rx-1a2b3c4d"), "", 0},
      {"id, two spaces, zeros", plain("rx-1a2b3c4d  "), "", 0},
      {"id padded with spaces", plain(" rx-1a2b3c4d\t"), "", 0},
      {"unknown id", plain("rx-ffffffff"), "Unknown or stopped destination receiver", 3},
      {"empty id", plain(""), "Unknown or stopped destination receiver", 3},
      {"id prefix only", plain("rx-1a2b"), "Unknown or stopped destination receiver", 3},
      {"protocol 2", plain("rx-1a2b3c4d", [](auto& b) { b[5] = 2; }), "Handshake rejected", 2},
      {"format 2", plain("rx-1a2b3c4d", [](auto& b) { b[4] = 2; }), "Handshake rejected", 2},
      {"foreign magic", plain("rx-1a2b3c4d", [](auto& b) { b[3] = '2'; }), "Invalid handshake hello", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ReplyMessage> reply;
    bool closed_without_reply = false;
    crypto::EphemeralKey own;
    auto result = accept_with([&](net::TcpStream& s) {
      ASSERT_TRUE(s.write_all(c.hello(own.public_key), 1s));
      std::array<std::uint8_t, REPLY_LEN> bytes{};
      auto r = s.read_exact(bytes, 4s);
      if (!r) {
        closed_without_reply = r.error() == "connection closed";
        return;
      }
      reply = parse_reply(bytes);
      if (reply->status == 0) {
        auto shared = *crypto::x25519(own.secret, reply->receiver_public);
        auto cipher = SessionCipher::from_shared(shared, own.public_key, reply->receiver_public);
        (void)s.write_all(*cipher.confirm(SENDER_CONFIRM_NONCE, SENDER_CONFIRM_TEXT,
                                          confirm_ad(own.public_key, reply->receiver_public)),
                          1s);
      }
    });
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->receiver_id, "rx-1a2b3c4d");
      EXPECT_NE(result->stream_id, 0u);
      EXPECT_EQ(reply->stream_id, result->stream_id);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
    if (c.reply_status < 0) {
      EXPECT_TRUE(closed_without_reply);
    } else {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, c.reply_status);
      if (c.reply_status != 0) {
        EXPECT_EQ(reply->stream_id, 0u);
        EXPECT_EQ(reply->confirmation, Confirmation{});
        EXPECT_NE(reply->receiver_public, PublicKey{});
      }
    }
  }
}

// A sender that trickles its hello in, one byte at a time well inside the limit, loses
// its place at the limit instead of holding it for minutes.
TEST(AcceptHandshake, SlowDripHelloEndsAtTheLimit) {
  auto start = Clock::now();
  auto result = accept_with([&](net::TcpStream& s) {
    crypto::EphemeralKey own;
    auto hello = encode_hello(hello_for("rx-1a2b3c4d", own.public_key));
    // Ends once the receiver has closed (a write fails) or, at the latest, after 6 s.
    for (std::size_t i = 0; i < hello.size() && Clock::now() - start < 6s; ++i) {
      if (!s.write_all(std::span(hello).subspan(i, 1), 1s)) return;
      std::this_thread::sleep_for(200ms);
    }
  });
  const auto took = Clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Handshake read failed: timed out");
  EXPECT_LT(took, 5s);  // 102 bytes at one per 200 ms would take 20 s
}

TEST(AcceptHandshake, BadConfirmationsAndLowOrderKeysLeaveNoSession) {
  // A wrong confirmation: refused after the pause.
  auto start = Clock::now();
  auto wrong = accept_with([](net::TcpStream& s) {
    crypto::EphemeralKey own;
    (void)s.write_all(encode_hello(hello_for("rx-1a2b3c4d", own.public_key)), 1s);
    std::array<std::uint8_t, REPLY_LEN> reply{};
    (void)s.read_exact(reply, 2s);
    (void)s.write_all(Confirmation{}, 1s);
    std::array<std::uint8_t, 1> b{};
    (void)s.read_some(b, 2s);
  });
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "Handshake confirmation failed");
  EXPECT_GE(Clock::now() - start, 400ms);

  // A low-order sender key: no key is derived and nothing is answered.
  bool answered = true;
  auto low = accept_with([&](net::TcpStream& s) {
    (void)s.write_all(encode_hello(hello_for("rx-1a2b3c4d", LOW_ORDER_KEY)), 1s);
    std::array<std::uint8_t, REPLY_LEN> reply{};
    answered = s.read_exact(reply, 2s).has_value();
  });
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(low.error(), "Handshake key exchange failed");
  EXPECT_FALSE(answered);

  // A sender that never confirms.
  start = Clock::now();
  auto silent = accept_with([](net::TcpStream& s) {
    crypto::EphemeralKey own;
    (void)s.write_all(encode_hello(hello_for("rx-1a2b3c4d", own.public_key)), 1s);
    std::array<std::uint8_t, 1> b{};
    (void)s.read_some(b, 5s);
    std::this_thread::sleep_for(3500ms);
  });
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), "Handshake confirm read failed: timed out");
  EXPECT_GE(Clock::now() - start, 2900ms);
}

// A listener's watch learns, before the sender's confirmation can arrive, that 25 bytes
// of it follow the hello, and then that it was read; a hello that is answered with a
// refusal tells it nothing.
TEST(AcceptHandshake, TellsItsWatchAboutTheConfirmation) {
  struct Recording final : net::LastMessageWatch {
    std::vector<std::string> calls;
    void expecting(const net::TcpStream&, std::size_t before, std::optional<std::size_t> length) override {
      calls.push_back(fmt::format("expecting {} after {}", length ? std::to_string(*length) : "a frame", before));
    }
    void read() override { calls.push_back("read"); }
  };
  auto listener = *net::TcpListener::bind(*net::SocketAddr::parse_ip("127.0.0.1", 0));
  auto port = listener.local_addr()->port();
  for (const std::string& destination : {std::string("rx-0000beef"), std::string("rx-stopped")}) {
    Recording watch;
    auto sender = std::async(std::launch::async, [&] { return try_handshake("127.0.0.1", destination, port); });
    auto accepted = listener.accept(5s);
    ASSERT_TRUE(accepted && *accepted);
    auto receiver = accept_handshake(std::move(**accepted), {}, {"rx-0000beef"}, &watch);
    EXPECT_EQ(sender.get().has_value(), receiver.has_value());
    const std::vector<std::string> want =
        receiver ? std::vector<std::string>{fmt::format("expecting 25 after {}", HELLO_LEN), "read"}
                 : std::vector<std::string>{};
    EXPECT_EQ(watch.calls, want) << destination;
  }
}

TEST(Handshake, BothSidesAgreeAndAvoidStreamIdsInUse) {
  auto listener = *net::TcpListener::bind(*net::SocketAddr::parse_ip("127.0.0.1", 0));
  auto port = listener.local_addr()->port();
  const std::string id64(64, 'r');  // fills the field with no zero byte
  for (int round = 0; round < 3; ++round) {
    auto sender = std::async(std::launch::async, [&] { return try_handshake("127.0.0.1", id64, port); });
    auto accepted = listener.accept(5s);
    ASSERT_TRUE(accepted && *accepted);
    std::set<std::uint32_t> in_use;
    auto receiver = accept_handshake(std::move(**accepted), in_use, {id64});
    auto s = sender.get();
    ASSERT_TRUE(s.has_value()) << s.error().message;
    ASSERT_TRUE(receiver.has_value()) << receiver.error();
    EXPECT_TRUE(s->cipher == receiver->cipher);
    EXPECT_EQ(s->stream_id, receiver->stream_id);
    EXPECT_EQ(receiver->receiver_id, id64);
    // The control link works both ways afterwards.
    const std::uint8_t ping[] = {42};
    ASSERT_TRUE(s->stream.write_all(ping, 1s));
    std::array<std::uint8_t, 1> got{};
    ASSERT_TRUE(receiver->stream.read_exact(got, 1s));
    EXPECT_EQ(got[0], 42);
  }
}
