// Feeds arbitrary bytes to the controlled side of an input link, as a peer on the
// network could. The first byte picks how far the bytes get:
//   0  the whole stream from the start: preamble check, frame reader, Noise message 1
//   1  after a valid opening and message 3 from a scripted controlling side: raw frames
//   2  likewise, but the rest is cut into plaintexts (a length byte, then that many
//      bytes) that are sealed as proper frames, so the message decoder sees them
// Nothing may crash, hang or leak; every failure must be an error text.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "crypto/noise/handshake_state.hpp"
#include "input/link/secure.hpp"

namespace {

using namespace quorbel::input;
namespace noise = quorbel::crypto::noise;
namespace net = quorbel::support::net;

noise::SecretKey counting_key(std::uint8_t first) {
  std::array<std::uint8_t, 32> b{};
  for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return noise::SecretKey(b);
}

void put_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> body) {
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 16384) return 0;
  const int mode = data[0] % 3;
  std::span<const std::uint8_t> rest(data + 1, size - 1);

  const noise::SecretKey responder_static = counting_key(65);
  const noise::SecretKey responder_ephemeral = counting_key(97);
  std::vector<std::uint8_t> stream;
  if (mode == 0) {
    stream.assign(rest.begin(), rest.end());
  } else {
    // The controlling side, scripted: with both ephemerals fixed its message 3 is known
    // before the responder runs, so all of it can wait in the socket.
    noise::HandshakeState me(noise::HandshakeState::Role::Initiator, PREAMBLE, counting_key(1));
    noise::HandshakeState them(noise::HandshakeState::Role::Responder, PREAMBLE, responder_static);
    me.set_ephemeral_for_test(counting_key(33));
    them.set_ephemeral_for_test(responder_ephemeral);
    std::vector<std::uint8_t> buf(LINK_BUFFER_LEN), scratch(LINK_BUFFER_LEN);
    auto n1 = me.write_message({}, buf);
    stream.insert(stream.end(), PREAMBLE.begin(), PREAMBLE.end());
    put_frame(stream, std::span(buf).first(*n1));
    (void)them.read_message(std::span(buf).first(*n1), scratch);
    auto hello = InputMsg(InputMsg::Hello{LINK_VERSION, "Target"}).encode();
    auto n2 = them.write_message(*hello, buf);
    if (!me.read_message(std::span(buf).first(*n2), scratch)) std::abort();
    auto host_hello = InputMsg(InputMsg::Hello{LINK_VERSION, "Host"}).encode();
    auto n3 = me.write_message(*host_hello, buf);
    put_frame(stream, std::span(buf).first(*n3));
    auto transport = me.into_transport();
    if (mode == 1) {
      stream.insert(stream.end(), rest.begin(), rest.end());
    } else {
      std::size_t at = 0;
      while (at < rest.size()) {
        std::size_t len = std::min<std::size_t>(rest[at], rest.size() - at - 1);
        auto plain = rest.subspan(at + 1, len);
        at += 1 + len;
        std::vector<std::uint8_t> sealed(plain.size() + noise::TAG_LEN);
        if (!transport->write_message(plain, sealed)) std::abort();
        put_frame(stream, sealed);
      }
    }
  }

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  net::TcpStream peer{net::Fd(sv[1])};
  if (!peer.write_all(stream, std::chrono::milliseconds(1000))) return 0;
  ::shutdown(sv[1], SHUT_WR);  // the responder sees the end instead of waiting out a timeout

  auto link = handshake_with_ephemeral_for_test(net::TcpStream{net::Fd(sv[0])}, responder_static, "Target", false,
                                                responder_ephemeral);
  if (mode != 0 && !link) std::abort();  // the scripted opening is always valid
  if (!link) return 0;
  for (int i = 0; i < 20000; ++i) {
    auto m = link->receiver.recv();
    if (!m) break;
  }
  return 0;
}
