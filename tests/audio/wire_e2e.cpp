// The C++ audio wire code against the independent Python peer: the same fixed-input
// derivation, then handshakes with the C++ listener and with try_handshake, the
// sender-information frame and sealed datagrams in both directions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/fmt/fmt.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "audio/link/control_link.hpp"
#include "audio/link/crypto.hpp"
#include "audio/link/handshake.hpp"
#include "audio/link/handshake_listener.hpp"
#include "fixtures/common/subprocess.hpp"

using namespace quorbel::audio;
namespace crypto = quorbel::crypto;
namespace net = quorbel::support::net;
using quorbel::testing::Subprocess;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::string PEER = std::string(QUORBEL_SOURCE_DIR) + "/tests/audio/peer/audio_peer.py";

class WireInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(quorbel::testing::system_python())) GTEST_SKIP() << "no /usr/bin/python3";
    auto probe = Subprocess::start({quorbel::testing::system_python(), "-c", "import cryptography"});
    if (!probe || probe->wait(10s).value_or(1) != 0) GTEST_SKIP() << "python3-cryptography is not installed";
  }

  static Subprocess peer(std::vector<std::string> args) {
    args.insert(args.begin(), {quorbel::testing::system_python(), PEER});
    auto p = Subprocess::start(args);
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }

  // The next JSON line of the peer's output, or null after timeout.
  static Json next(Subprocess& p, std::chrono::milliseconds timeout = 10s) {
    auto line = p.read_line(timeout);
    if (!line) return nullptr;
    return Json::parse(*line);
  }
};

Bytes hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> arr(const std::string& text) {
  auto b = hex(text);
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin(), N, out.begin());
  return out;
}

// Sessions that the listener hands over, in arrival order.
struct SessionQueue {
  struct Item {
    std::uint32_t stream_id;
    SessionCipher cipher;
    net::TcpStream stream;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Item> items;
  SessionCallback callback() {
    return [this](std::uint32_t id, SessionCipher c, net::TcpStream s, std::string, std::string) {
      std::lock_guard lock(mutex);
      items.push_back({id, std::move(c), std::move(s)});
      cv.notify_all();
    };
  }
  std::optional<Item> pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, timeout, [&] { return !items.empty(); })) return std::nullopt;
    auto item = std::move(items.front());
    items.erase(items.begin());
    return item;
  }
};

struct RunningListener {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::thread thread;
  SessionQueue sessions;
  explicit RunningListener(std::set<std::string> ids) {
    auto active = std::make_shared<EndpointIdSet>(std::move(ids));
    thread = *spawn_handshake_listener(running, std::make_shared<StreamIdSet>(), active, sessions.callback());
  }
  ~RunningListener() {
    running->store(false);
    thread.join();
  }
};

}  // namespace

TEST_F(WireInterop, FixedInputsGiveTheSameKeyConfirmationsAndFrames) {
  auto p = peer({"kat"});
  Json kat = next(p);
  ASSERT_TRUE(kat.is_object());
  ASSERT_EQ(p.wait(5s), 0);

  const auto sender_secret = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto receiver_secret = arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto sp = crypto::x25519_public(sender_secret), rp = crypto::x25519_public(receiver_secret);
  EXPECT_EQ(to_hex(sp), kat["sender_public"]);
  EXPECT_EQ(to_hex(rp), kat["receiver_public"]);
  auto shared = *crypto::x25519(receiver_secret, sp);
  EXPECT_EQ(to_hex(shared), kat["shared"]);
  auto cipher = SessionCipher::from_shared(shared, sp, rp);
  EXPECT_EQ(to_hex(cipher.key()), kat["session_key"]);
  auto ad = confirm_ad(sp, rp);
  EXPECT_EQ(to_hex(*cipher.confirm(RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TEXT, ad)), kat["receiver_confirm"]);
  EXPECT_EQ(to_hex(*cipher.confirm(SENDER_CONFIRM_NONCE, SENDER_CONFIRM_TEXT, ad)), kat["sender_confirm"]);
  EXPECT_EQ(to_hex(*encode_sender_info_frame(cipher, {"tx-0123abcd", "Desk mic"})), kat["sender_info_frame"]);
  const std::uint8_t payload[] = {1, 2, 3};
  EXPECT_EQ(to_hex(*cipher.seal_packet(0x01020304, 7, PayloadKind::Opus, payload)), kat["datagram"]);
}

TEST_F(WireInterop, PythonSenderToTheListener) {
  RunningListener listener({"rx-c0ffee00"});
  auto udp = *net::UdpSocket::bind(*net::SocketAddr::parse_ip("127.0.0.1", AUDIO_UDP_PORT));
  const std::string label(70, 'L');
  auto p = peer({"send", "--receiver-id", "rx-c0ffee00", "--sender-id", "tx-9abcdef0", "--label", label, "--count",
                 "50", "--kind", "pcm-stereo"});
  auto session = listener.sessions.pop(10s);
  ASSERT_TRUE(session.has_value());
  Json first = next(p);
  ASSERT_EQ(first["event"], "session");
  EXPECT_EQ(first["stream_id"], session->stream_id);

  auto info = read_sender_info(session->stream, session->cipher);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->id, "tx-9abcdef0");
  EXPECT_EQ(info->label, std::string(64, 'L'));

  std::vector<std::uint32_t> sequences;
  std::array<std::uint8_t, RECV_BUFFER_LEN> buf{};
  auto lookup = [&](std::uint32_t id) -> const SessionCipher* {
    return id == session->stream_id ? &session->cipher : nullptr;
  };
  while (sequences.size() < 50) {
    auto got = udp.recv_from(buf, 5s);
    ASSERT_TRUE(got && *got) << "datagram " << sequences.size() << " did not arrive";
    auto opened = accept_datagram(std::span(buf).first((*got)->size), (*got)->from, lookup);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->header.kind, PayloadKind::PcmStereo);
    EXPECT_EQ(opened->payload.size(), 3840u);
    sequences.push_back(opened->header.sequence);
  }
  for (std::uint32_t i = 0; i < 50; ++i) EXPECT_EQ(sequences[i], i);

  // The peer ends its session; the watch sees it.
  std::atomic<bool> stop{false}, running{true};
  auto watch = std::async(std::launch::async, [&] { return watch_control_link(std::move(session->stream), stop, running); });
  EXPECT_EQ(next(p)["event"], "sent");
  ASSERT_EQ(watch.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(watch.get());
  EXPECT_EQ(p.wait(5s), 0);
}

TEST_F(WireInterop, PythonSenderMistakesLeaveNoSession) {
  RunningListener listener({"rx-c0ffee00"});
  auto bad = peer({"send", "--receiver-id", "rx-c0ffee00", "--bad-confirm", "--timeout", "5"});
  EXPECT_EQ(next(bad)["event"], "session");  // the reply checked out on the peer's side
  EXPECT_EQ(next(bad)["event"], "closed");   // then the listener refused its confirmation
  EXPECT_FALSE(listener.sessions.pop(100ms).has_value());

  auto unknown = peer({"send", "--receiver-id", "rx-nothere"});
  Json failed = next(unknown);
  EXPECT_EQ(failed["event"], "handshake_failed");
  EXPECT_EQ(failed["error"], "status 3");
  EXPECT_FALSE(listener.sessions.pop(100ms).has_value());
}

TEST_F(WireInterop, TryHandshakeToPythonReceiver) {
  auto p = peer({"receive", "--receiver-id", "rx-5eed5eed", "--count", "50", "--wait-close"});
  ASSERT_EQ(next(p)["event"], "ready");

  auto s = try_handshake("127.0.0.1", "rx-5eed5eed");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  const std::string label = "Micro da sala \xc3\xa9 \xf0\x9f\x8e\xa4";
  ASSERT_TRUE(send_sender_info(s->stream, s->cipher, {"tx-01020304", label}));

  auto udp = *net::UdpSocket::open(AF_INET);
  const auto to = *net::SocketAddr::parse_ip("127.0.0.1", AUDIO_UDP_PORT);
  std::vector<std::uint8_t> datagram;
  const Bytes opus(120, 0xAB);
  for (std::uint32_t seq = 0; seq < 50; ++seq) {
    ASSERT_TRUE(s->cipher.seal_packet_into(datagram, s->stream_id, seq, PayloadKind::Opus, opus));
    ASSERT_TRUE(udp.send_to(datagram, to));
    std::this_thread::sleep_for(1ms);
  }

  Json session = next(p);
  ASSERT_EQ(session["event"], "session");
  EXPECT_EQ(session["stream_id"], s->stream_id);
  EXPECT_EQ(session["receiver_id"], "rx-5eed5eed");
  EXPECT_EQ(session["sender_info"]["id"], "tx-01020304");
  EXPECT_EQ(session["sender_info"]["label"], label);
  Json datagrams = next(p);
  ASSERT_EQ(datagrams["event"], "datagrams");
  EXPECT_EQ(datagrams["count"], 50);
  EXPECT_EQ(datagrams["in_order"], true);
  EXPECT_EQ(datagrams["kinds"], Json::array({1}));
  EXPECT_EQ(datagrams["payload_lengths"], Json::array({120}));
  EXPECT_EQ(datagrams["rejected"], 0);

  s->stream.close();
  EXPECT_EQ(next(p)["event"], "closed");
  EXPECT_EQ(p.wait(5s), 0);
}

TEST_F(WireInterop, PythonReceiverTurnsAwayAnUnknownEndpoint) {
  auto p = peer({"receive", "--receiver-id", "rx-5eed5eed"});
  ASSERT_EQ(next(p)["event"], "ready");
  auto s = try_handshake("127.0.0.1", "rx-00000000");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "That receiver is not available on the remote device (is it started?).");
  EXPECT_FALSE(s.error().fatal);
  EXPECT_EQ(next(p)["event"], "handshake_failed");
}

TEST_F(WireInterop, PythonReceiverEndingTheLinkEndsTheWatchAndANewHandshakeStartsOver) {
  auto p = peer({"receive", "--receiver-id", "rx-5eed5eed", "--count", "3", "--sessions", "2"});
  ASSERT_EQ(next(p)["event"], "ready");
  auto udp = *net::UdpSocket::open(AF_INET);
  const auto to = *net::SocketAddr::parse_ip("127.0.0.1", AUDIO_UDP_PORT);
  std::uint32_t previous_stream = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto s = try_handshake("127.0.0.1", "rx-5eed5eed");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_NE(s->stream_id, previous_stream);
    previous_stream = s->stream_id;
    ASSERT_TRUE(send_sender_info(s->stream, s->cipher, {"tx-01020304", "Mic"}));
    const Bytes pcm = encode_pcm_samples(std::vector<float>(480, 0.25f));
    for (std::uint32_t seq = 0; seq < 3; ++seq) {
      ASSERT_TRUE(udp.send_to(*s->cipher.seal_packet(s->stream_id, seq, PayloadKind::PcmMono, pcm), to));
    }
    EXPECT_EQ(next(p)["event"], "session");
    Json datagrams = next(p);
    EXPECT_EQ(datagrams["count"], 3);
    EXPECT_EQ(datagrams["in_order"], true);
    EXPECT_EQ(datagrams["payload_lengths"], Json::array({1920}));
    std::atomic<bool> stop{false}, running{true};
    EXPECT_TRUE(watch_control_link(std::move(s->stream), stop, running));  // the peer closed it
  }
  EXPECT_EQ(p.wait(5s), 0);
}
