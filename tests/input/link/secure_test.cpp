// The secure input link over loopback: full links between the two sides, every
// diagnosis of a peer that is not a current Quorbel, and a scripted peer built from the
// Noise layer for the cases a correct peer never produces.

#include "input/link/secure.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "crypto/noise/handshake_state.hpp"
#include "i18n/i18n.hpp"
#include "support/net/handshake_places.hpp"

namespace quorbel::input {
namespace {

namespace net = support::net;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Identity make_identity() {
  auto pair = crypto::noise::generate_keypair();
  return Identity{pair->private_key, pair->public_key};
}

struct Listener {
  Listener() {
    auto l = net::TcpListener::bind(*net::SocketAddr::parse_ip("127.0.0.1", INPUT_PORT));
    if (!l) throw std::runtime_error("cannot listen on the input port: " + l.error());
    listener = std::move(*l);
  }
  net::TcpStream accept() {
    auto s = listener.accept(5000ms);
    if (!s || !s->has_value()) throw std::runtime_error("nobody connected");
    return std::move(**s);
  }
  net::TcpListener listener;
};

net::TcpStream dial() {
  auto s = net::TcpStream::connect(*net::SocketAddr::parse_ip("127.0.0.1", INPUT_PORT), 1000ms);
  if (!s) throw std::runtime_error("cannot dial: " + s.error());
  return std::move(*s);
}

// A responder on an accepted socket, run on its own thread.
std::future<std::expected<EstablishedLink, HandshakeError>> respond(Listener& l, const Identity& id,
                                                                    std::string name) {
  return std::async(std::launch::async, [&l, &id, name] { return handshake(l.accept(), id.private_key, name, false); });
}

TEST(SecureLink, BothSidesAgreeAndMessagesFlowBothWays) {
  Listener l;
  Identity host = make_identity();
  Identity target = make_identity();
  // The responder's socket is watched through a second descriptor: options belong to
  // the socket, so they show there.
  int probe = -1;
  auto responder = std::async(std::launch::async, [&] {
    net::TcpStream s = l.accept();
    probe = ::dup(s.fd());
    return handshake(std::move(s), target.private_key, "  Target\tPC\x01 ", false);
  });
  auto initiator = connect("127.0.0.1", host, "Host");
  auto accepted = responder.get();
  ASSERT_TRUE(initiator) << initiator.error();
  ASSERT_TRUE(accepted) << accepted.error().message;
  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(::getsockopt(probe, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
  EXPECT_NE(value, 0);
  ASSERT_EQ(::getsockopt(probe, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &len), 0);
  EXPECT_EQ(value, 65536);
  ::close(probe);

  EXPECT_EQ(initiator->code, accepted->code);
  EXPECT_LT(initiator->code, 1000000u);
  EXPECT_EQ(initiator->peer_fingerprint, target.fingerprint());
  EXPECT_EQ(accepted->peer_fingerprint, host.fingerprint());
  EXPECT_EQ(initiator->peer_name, "TargetPC");
  EXPECT_EQ(accepted->peer_name, "Host");

  ASSERT_TRUE(initiator->sender.send(InputMsg::Motion{1.5f, -2.0f}));
  ASSERT_TRUE(initiator->sender.send(InputMsg::Key{30, true}));
  InputMsg::ClipboardChunk big{7, 0, 40000, Bytes(32768, 0xab)};
  ASSERT_TRUE(initiator->sender.send(big));
  ASSERT_TRUE(accepted->sender.send(InputMsg::PairingPending{accepted->code}));

  auto m1 = accepted->receiver.recv();
  ASSERT_TRUE(m1) << m1.error();
  EXPECT_EQ(*m1, InputMsg(InputMsg::Motion{1.5f, -2.0f}));
  EXPECT_EQ(*accepted->receiver.recv(), InputMsg(InputMsg::Key{30, true}));
  EXPECT_EQ(*accepted->receiver.recv(), InputMsg(big));
  auto back = initiator->receiver.recv();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, InputMsg(InputMsg::PairingPending{initiator->code}));

  // A copy of the sender closes the same link: a reader blocked on either side wakes.
  std::promise<std::string> blocked;
  std::thread reader([&] {
    auto r = initiator->receiver.recv();
    blocked.set_value(r ? "a message" : r.error());
  });
  std::this_thread::sleep_for(50ms);
  LinkSender copy = initiator->sender;
  auto t0 = std::chrono::steady_clock::now();
  copy.close();
  auto own = blocked.get_future().get();
  reader.join();
  EXPECT_TRUE(own.starts_with("Receive: ")) << own;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  auto peer = accepted->receiver.recv();
  ASSERT_FALSE(peer);
  EXPECT_TRUE(peer.error().starts_with("Receive: ")) << peer.error();
  auto after = initiator->sender.send(InputMsg::Ping{});
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().starts_with("Send: ")) << after.error();
}

// A finished link between two fresh identities: the dialling side, then the answering one.
std::pair<EstablishedLink, EstablishedLink> linked(Listener& l) {
  Identity a = make_identity();
  Identity b = make_identity();
  auto responder = respond(l, b, "B");
  auto link = connect("127.0.0.1", a, "A");
  auto peer = responder.get();
  if (!link) throw std::runtime_error("dial: " + link.error());
  if (!peer) throw std::runtime_error("answer: " + peer.error().message);
  return {std::move(*link), std::move(*peer)};
}

TEST(SecureLink, ConcurrentSendersKeepNonceOrder) {
  Listener l;
  auto [dialled, answered] = linked(l);
  auto* link = &dialled;
  auto* peer = &answered;
  constexpr int THREADS = 4;
  constexpr int EACH = 500;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < THREADS; ++t) {
    senders.emplace_back([&, t, copy = link->sender] {
      for (int i = 0; i < EACH; ++i) {
        if (!copy.send(InputMsg::Button{static_cast<std::uint16_t>(t), i % 2 == 0})) ++failures;
      }
    });
  }
  std::vector<int> seen(THREADS, 0);
  for (int n = 0; n < THREADS * EACH; ++n) {
    auto m = peer->receiver.recv();
    ASSERT_TRUE(m) << m.error() << " after " << n;
    seen.at(m->get_if<InputMsg::Button>()->code)++;
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(seen, std::vector<int>(THREADS, EACH));
}

TEST(SecureLink, BrokenLocksReportLinkPoisoned) {
  Listener l;
  Identity a = make_identity();
  Identity b = make_identity();
  for (auto which : {LinkSender::Lock::Socket, LinkSender::Lock::Transport}) {
    auto responder = respond(l, b, "B");
    auto link = connect("127.0.0.1", a, "A");
    auto peer = responder.get();
    ASSERT_TRUE(link && peer);
    ASSERT_TRUE(peer->sender.send(InputMsg::Ping{}));
    link->sender.poison_for_test(which);
    auto sent = link->sender.send(InputMsg::Pong{});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Link poisoned");
    auto got = link->receiver.recv();
    if (which == LinkSender::Lock::Transport) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "Link poisoned");
      link->sender.close();  // the socket lock is sound: the peer sees the end
      auto end = peer->receiver.recv();
      ASSERT_FALSE(end);
      EXPECT_TRUE(end.error().starts_with("Receive: ")) << end.error();
    } else {
      // Receiving needs only the transport lock, and closing needs no lock at all: a
      // broken socket lock does not keep the link open.
      ASSERT_TRUE(got) << got.error();
      link->sender.close();
      auto end = peer->receiver.recv();
      ASSERT_FALSE(end);
      EXPECT_TRUE(end.error().starts_with("Receive: ")) << end.error();
    }
  }
}

// What a responder says about the first bytes a client sends, and what the controlling
// side tells its user when a server opens with them.
TEST(SecureLink, PreambleDiagnosesTable) {
  struct Case {
    const char* what;
    Bytes opening;
    std::string english;
    std::string portuguese;
    bool not_quorbel;
  };
  const std::vector<Case> cases = {
      {"web request", {'G', 'E', 'T', ' ', '/', ' ', 'H'}, "Not Quorbel (starts with 47 45 54 20 2f)",
       "Not Quorbel (starts with 47 45 54 20 2f)", true},
      {"version 1 or 2", {0x00, 0x20, 1, 2, 3, 4}, "Peer speaks input protocol 1 or 2, this device 3; update both",
       "O outro dispositivo usa o protocolo de entrada 1 ou 2 e este usa o 3; atualize os dois", false},
      {"version 2 preamble", {'Q', 'B', 'I', 'N', 2, 0, 0},
       "Peer speaks input protocol 2, this device 3; update both",
       "O outro dispositivo usa o protocolo de entrada 2 e este usa o 3; atualize os dois", false},
      {"closed early", {'Q', 'B'}, "No preamble: connection closed", "No preamble: connection closed", true},
  };
  Identity id = make_identity();
  Listener l;
  for (bool portuguese : {false, true}) {
    i18n::PORTUGUESE = portuguese;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (portuguese ? " pt" : " en"));
      auto responder = respond(l, id, "R");
      net::TcpStream client = dial();
      ASSERT_TRUE(client.write_all(c.opening, 1000ms));
      ::shutdown(client.fd(), SHUT_WR);
      auto r = responder.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, portuguese ? c.portuguese : c.english);
      EXPECT_EQ(r.error().not_quorbel, c.not_quorbel);
    }
  }
  i18n::PORTUGUESE = false;

  // A client that sends nothing is given up after one second.
  auto responder = respond(l, id, "R");
  net::TcpStream silent = dial();
  auto t0 = std::chrono::steady_clock::now();
  auto r = responder.get();
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No preamble: timed out");
  EXPECT_TRUE(r.error().not_quorbel);
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 2500ms);
}

TEST(SecureLink, ConnectDiagnosesTable) {
  Identity id = make_identity();
  struct Case {
    const char* host;
    std::string english;
    std::string portuguese;
  };
  const std::vector<Case> nothing_listening = {
      {"127.0.0.1",
       "127.0.0.1 isn't accepting keyboard and mouse. Check that Quorbel is open there with \"Let other devices "
       "control this one\" turned on.",
       "127.0.0.1 não está aceitando teclado e mouse. Verifique se o Quorbel está aberto lá com \"Permitir que "
       "outros dispositivos controlem este\" ativado."},
      // An IPv6 literal is dialled in brackets, given with or without them.
      {"::1", "::1 isn't accepting keyboard and mouse.", "::1 não está aceitando teclado e mouse."},
      {"[::1]", "[::1] isn't accepting keyboard and mouse.", "[::1] não está aceitando teclado e mouse."},
      {"example.com", "Invalid address example.com: invalid socket address syntax",
       "Invalid address example.com: invalid socket address syntax"},
      {"10.0.0.1:80", "Invalid address 10.0.0.1:80: invalid socket address syntax",
       "Invalid address 10.0.0.1:80: invalid socket address syntax"},
  };
  for (bool portuguese : {false, true}) {
    i18n::PORTUGUESE = portuguese;
    for (const auto& c : nothing_listening) {
      SCOPED_TRACE(c.host);
      auto t0 = std::chrono::steady_clock::now();
      auto r = connect(c.host, id, "H");
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(portuguese ? c.portuguese : c.english)) << r.error();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    }
  }

  // What a server answers: another protocol gets advice rather than the byte dump, a
  // server that hangs up before its first byte is said to have closed the connection
  // (a busy device does that; it is no sign of an older version), an older Quorbel the
  // version text.
  struct Reply {
    Bytes bytes;
    std::string english;
    std::string portuguese;
  };
  const std::vector<Reply> replies = {
      {{'H', 'T', 'T', 'P', '/', '1', '.', '1'},
       "127.0.0.1 didn't start the Quorbel handshake. If Quorbel is open there, it's an older version: update both.",
       "127.0.0.1 não iniciou o handshake do Quorbel. Se o Quorbel está aberto lá, é uma versão mais antiga: "
       "atualize os dois."},
      {{},
       "127.0.0.1 closed the connection before the Quorbel handshake. It may be busy with other connections: try "
       "again in a moment.",
       "127.0.0.1 fechou a conexão antes do handshake do Quorbel. Ele pode estar ocupado com outras conexões: tente "
       "de novo em instantes."},
      {{'Q', 'B'},
       "127.0.0.1 didn't start the Quorbel handshake. If Quorbel is open there, it's an older version: update both.",
       "127.0.0.1 não iniciou o handshake do Quorbel. Se o Quorbel está aberto lá, é uma versão mais antiga: "
       "atualize os dois."},
      {{'Q', 'B', 'I', 'N', 2, 0, 0}, "Peer speaks input protocol 2, this device 3; update both",
       "O outro dispositivo usa o protocolo de entrada 2 e este usa o 3; atualize os dois"},
  };
  Listener l;
  for (bool portuguese : {false, true}) {
    i18n::PORTUGUESE = portuguese;
    for (const auto& reply : replies) {
      auto server = std::async(std::launch::async, [&] {
        net::TcpStream s = l.accept();
        Bytes opening(39);
        (void)s.read_exact(opening, 2000ms);
        (void)s.write_all(reply.bytes, 1000ms);
        return opening;
      });
      auto r = connect("127.0.0.1", id, "H");
      Bytes opening = server.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), portuguese ? reply.portuguese : reply.english);
      // What the controlling side opened with: the preamble, a 32-byte frame of e alone.
      EXPECT_EQ(Bytes(opening.begin(), opening.begin() + 7), (Bytes{'Q', 'B', 'I', 'N', 3, 0x00, 0x20}));
    }
  }
  i18n::PORTUGUESE = false;
  // A full receiver closes the connection at once, before reading the opening.
  for (int i = 0; i < 3; ++i) {
    auto server = std::async(std::launch::async, [&] { l.accept().close(); });
    auto r = connect("127.0.0.1", id, "H");
    server.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "127.0.0.1 closed the connection before the Quorbel handshake. It may be busy with other connections: "
              "try again in a moment.");
  }
}

// A close must not wait for a writer that is blocked on a full socket: it used to take the
// socket mutex that such a write holds for up to 3 s.
TEST(SecureLink, CloseWakesASendBlockedOnAFullSocket) {
  Listener l;
  auto [dialled, answered] = linked(l);
  auto* link = &dialled;
  // The peer reads nothing, so the sender's socket fills and a send blocks in its write.
  std::atomic<int> sent{0};
  std::promise<std::string> ended;
  std::thread writer([&, sender = link->sender] {
    const InputMsg text{InputMsg::Text{std::string(4000, 'a')}};
    for (;;) {
      auto r = sender.send(text);
      if (!r) {
        ended.set_value(r.error());
        return;
      }
      sent.fetch_add(1);
    }
  });
  // Blocked: no send finished for a while.
  int last = -1;
  for (int i = 0; i < 100 && sent.load() != last; ++i) {
    last = sent.load();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(sent.load(), last) << "the writer never blocked";
  const auto t0 = std::chrono::steady_clock::now();
  LinkSender(link->sender).close();
  const auto close_took = std::chrono::steady_clock::now() - t0;
  auto why = ended.get_future();
  const bool woke = why.wait_for(2s) == std::future_status::ready;
  const auto send_took = std::chrono::steady_clock::now() - t0;
  writer.join();
  EXPECT_LT(close_took, 500ms);
  ASSERT_TRUE(woke);
  EXPECT_LT(send_took, 1s);
  EXPECT_TRUE(why.get().starts_with("Send: "));
}

// A frame whose bytes trickle in, each inside the limit, ends at the limit once it has
// begun instead of holding the connection for as long as the peer likes.
TEST(SecureLink, FrameMustArriveWithinTheLimitOnceBegun) {
  Listener l;
  auto dialled = std::async(std::launch::async, [] { return dial(); });
  net::TcpStream reader = l.accept();
  net::TcpStream writer = dialled.get();
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    const Bytes frame = {0x00, 0x20};  // announces 32 bytes
    (void)writer.write_all(frame, 1000ms);
    const std::uint8_t one = 7;
    for (int i = 0; i < 32 && !stop.load(); ++i) {
      std::this_thread::sleep_for(50ms);
      if (!writer.write_all(std::span(&one, 1), 1000ms)) return;
    }
  });
  Bytes got;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = read_frame(reader, got, 300ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  stop.store(true);
  drip.join();
  ASSERT_FALSE(r) << "32 bytes at one per 50 ms cannot arrive within 300 ms";
  EXPECT_EQ(r.error(), "timed out");
  EXPECT_LT(took, 1s);
}

// A peer driven from the Noise layer by the test, to send what a correct peer never does.
class ScriptedInitiator {
 public:
  explicit ScriptedInitiator(const Identity& id)
      : state_(crypto::noise::HandshakeState::Role::Initiator, PREAMBLE, id.private_key) {}

  // Opening, then the responder's preamble and message 2; returns R's Hello bytes.
  Bytes open(net::TcpStream& s) {
    Bytes out(LINK_BUFFER_LEN);
    auto n = state_.write_message({}, out);
    EXPECT_TRUE(write_opening(s, std::span(out).first(*n), 1000ms));
    EXPECT_TRUE(read_preamble(s, 2000ms));
    Bytes frame;
    EXPECT_TRUE(read_frame(s, frame, 2000ms));
    Bytes payload(LINK_BUFFER_LEN);
    auto p = state_.read_message(frame, payload);
    EXPECT_TRUE(p);
    payload.resize(p ? *p : 0);
    return payload;
  }
  // Message 3 with this payload, one byte flipped when asked.
  void finish(net::TcpStream& s, const Bytes& payload, int flip_at = -1) {
    Bytes out(LINK_BUFFER_LEN);
    auto n = state_.write_message(payload, out);
    out.resize(*n);
    if (flip_at >= 0) out[static_cast<std::size_t>(flip_at)] ^= 0x01;
    EXPECT_TRUE(write_frame(s, out, 1000ms));
  }
  crypto::noise::HandshakeState& state() { return state_; }

 private:
  crypto::noise::HandshakeState state_;
};

Bytes encoded(const InputMsg& m) { return *m.encode(); }

TEST(SecureLink, ResponderRefusesBadHandshakesTable) {
  Identity id = make_identity();
  Identity peer_id = make_identity();
  struct Case {
    const char* what;
    Bytes hello;
    int flip_at;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"flipped byte in message 3", encoded(InputMsg::Hello{3, "I"}), 10, "Handshake failed: decryption failed"},
      {"hello of version 4", encoded(InputMsg::Hello{4, "I"}), -1,
       "Peer speaks input protocol 4, this device 3; update both"},
      {"not a hello", encoded(InputMsg::Ping{}), -1, "Peer sent an invalid hello"},
      {"no message at all", Bytes{}, -1, "Peer sent an invalid hello"},
  };
  Listener l;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto responder = respond(l, id, "Responder");
    net::TcpStream s = dial();
    ScriptedInitiator script(peer_id);
    Bytes hello = script.open(s);
    EXPECT_EQ(InputMsg::decode(hello).value(), InputMsg(InputMsg::Hello{3, "Responder"}));
    script.finish(s, c.hello, c.flip_at);
    auto r = responder.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << r.error().message;
    EXPECT_FALSE(r.error().not_quorbel);
  }

  // After a good handshake, a frame altered on the way fails to decrypt.
  auto responder = respond(l, id, "Responder");
  net::TcpStream s = dial();
  ScriptedInitiator script(peer_id);
  script.open(s);
  script.finish(s, encoded(InputMsg::Hello{3, "I"}));
  auto link = responder.get();
  ASSERT_TRUE(link) << link.error().message;
  EXPECT_EQ(link->code, confirm_code(script.state().handshake_hash()));
  auto transport = script.state().into_transport();

  // A full clipboard chunk: 12 bytes of header, 32768 of data and the 16-byte tag.
  ASSERT_TRUE(link->sender.send(InputMsg::ClipboardChunk{1, 1, 99999, Bytes(32768, 7)}));
  Bytes raw;
  ASSERT_TRUE(read_frame(s, raw, 2000ms));
  EXPECT_EQ(raw.size(), 32796u);
  Bytes opened(raw.size());
  auto opened_len = transport->read_message(raw, opened);
  ASSERT_TRUE(opened_len);
  EXPECT_EQ(InputMsg::decode(std::span(opened).first(*opened_len)).value(),
            InputMsg(InputMsg::ClipboardChunk{1, 1, 99999, Bytes(32768, 7)}));

  Bytes plain = encoded(InputMsg::Enter{});
  Bytes frame(plain.size() + crypto::noise::TAG_LEN);
  ASSERT_TRUE(transport->write_message(plain, frame));
  frame[0] ^= 0x80;
  ASSERT_TRUE(write_frame(s, frame, 1000ms));
  auto m = link->receiver.recv();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().starts_with("Decrypt: ")) << m.error();

  // And a well-encrypted frame that holds no message is malformed.
  responder = respond(l, id, "Responder");
  net::TcpStream s2 = dial();
  ScriptedInitiator script2(peer_id);
  script2.open(s2);
  script2.finish(s2, encoded(InputMsg::Hello{3, "I"}));
  link = responder.get();
  ASSERT_TRUE(link);
  auto t2 = script2.state().into_transport();
  Bytes junk{0xff};
  Bytes sealed(junk.size() + crypto::noise::TAG_LEN);
  ASSERT_TRUE(t2->write_message(junk, sealed));
  ASSERT_TRUE(write_frame(s2, sealed, 1000ms));
  m = link->receiver.recv();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Malformed message");
}

// A listener's watch learns, before message 3 can arrive, that it is a frame after the
// preamble and frame 1; then, before any of it is read, its length; then that it was
// read. A handshake that ends earlier tells it nothing.
TEST(SecureLink, ResponderTellsItsWatchAboutTheLastMessage) {
  struct Recording final : support::net::LastMessageWatch {
    std::vector<std::string> calls;
    void expecting(const net::TcpStream&, std::size_t before, std::optional<std::size_t> length) override {
      calls.push_back(fmt::format("expecting {} after {}", length ? std::to_string(*length) : "a frame", before));
    }
    void read() override { calls.push_back("read"); }
  };
  Listener l;
  Identity host = make_identity();
  Identity target = make_identity();
  for (const std::string& name : {std::string("A"), std::string(200, 'n')}) {
    Recording watch;
    auto responder = std::async(std::launch::async, [&] {
      return handshake(l.accept(), target.private_key, "Target", false, &watch);
    });
    auto initiator = connect("127.0.0.1", host, name);
    ASSERT_TRUE(initiator) << initiator.error();
    ASSERT_TRUE(responder.get());
    const std::size_t hello = InputMsg(InputMsg::Hello{LINK_VERSION, name}).encode()->size();
    // Frame 1 is the initiator's ephemeral key; frame 3 its encrypted static key and Hello.
    const std::size_t before = PREAMBLE.size() + 2 + 32;
    const std::size_t last = 2 + (32 + 16) + (hello + 16);
    EXPECT_EQ(watch.calls, (std::vector<std::string>{fmt::format("expecting a frame after {}", before),
                                                     fmt::format("expecting {} after {}", last, before), "read"}))
        << name.size();
  }
  Recording silent;
  auto refused = std::async(std::launch::async, [&] {
    return handshake(l.accept(), target.private_key, "Target", false, &silent);
  });
  auto quiet = dial();
  quiet.close();
  EXPECT_FALSE(refused.get());
  EXPECT_TRUE(silent.calls.empty());
}

TEST(SecureLink, ConfirmCodeAndNames) {
  crypto::noise::Hash h{};
  h[0] = 0x40;
  h[1] = 0x42;
  h[2] = 0x0F;
  h[3] = 0x00;
  EXPECT_EQ(confirm_code(h), 0u);
  h[0] = 0xFF;
  h[1] = 0xFF;
  h[2] = 0xFF;
  h[3] = 0xFF;
  EXPECT_EQ(confirm_code(h), 4294967295u % 1000000u);

  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"  Office PC\t", "Office PC"},
      {"\x01\x02 \t\n ", "Unknown device"},
      {"", "Unknown device"},
      {std::string(100, 'a'), std::string(64, 'a')},
      {"A\x7f" "B\xc2\x85" "C\xc2\x9f" "D", "ABCD"},           // DEL and C1 controls
      {"\xc2\xa0 Caf\xc3\xa9 \xe3\x80\x80", "Caf\xc3\xa9"},     // no-break and ideographic spaces trimmed
      {std::string(63, 'x') + "  y", std::string(63, 'x')},   // cut to 64 characters, then trimmed
      {std::string(70, '\x01') + "Name", "Name"},             // controls do not count towards 64
      {"\xc3\xa9" + std::string(70, 'e'), "\xc3\xa9" + std::string(63, 'e')},  // characters, not bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace quorbel::input
