// The parsers of what a peer sends during and right after the session handshake: hello,
// reply, the destination id inside a hello, the sender-information frame (sealed and
// its JSON text), and a received datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "audio/link/control_link.hpp"
#include "audio/link/crypto.hpp"
#include "audio/link/handshake.hpp"

using namespace quorbel::audio;
namespace crypto = quorbel::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const SessionCipher cipher(crypto::Key32{9, 8, 7, 6});
  const std::uint8_t selector = data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (selector % 5) {
    case 0: {
      // Any length, then exactly a hello's length so the field decoding runs on every input.
      (void)parse_hello(rest);
      std::array<std::uint8_t, HELLO_LEN> hello{'T', 'O', 'H', '1'};
      std::copy_n(rest.begin(), std::min(rest.size(), HELLO_LEN - 4), hello.begin() + 4);
      if (auto h = parse_hello(hello)) (void)hello_destination(*h);
      break;
    }
    case 1:
      (void)parse_reply(rest);
      break;
    case 2:
      (void)open_sender_info(cipher, rest);
      break;
    case 3: {
      // The JSON reader behind an authentic frame.
      std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
      (void)parse_sender_info_json(text);
      if (auto sealed = cipher.seal(SENDER_INFO_NONCE, rest, SENDER_INFO_MAGIC)) {
        (void)open_sender_info(cipher, *sealed);
      }
      break;
    }
    case 4: {
      const quorbel::support::net::SocketAddr from;
      (void)accept_datagram(rest, from, [](std::uint32_t) { return &cipher; });
      break;
    }
  }
  return 0;
}
