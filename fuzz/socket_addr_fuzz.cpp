// Feeds arbitrary text to the parsers of "address:port" texts and of bare addresses
// (addresses come from the settings file, the UI and discovery). Nothing may crash; an
// address that parses must print as text that parses back to the same address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/net/sockets.hpp"

namespace net = quorbel::support::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto addr = net::parse_socket_addr(text)) {
    auto again = net::parse_socket_addr(addr->to_string());
    if (!again || !(*again == *addr)) std::abort();
  }
  // A bare address as start_sender takes it: accepted only without a NUL, and it prints
  // back as itself parsed.
  if (auto ip = net::SocketAddr::parse_ip(text, 45681)) {
    if (text.find('\0') != std::string_view::npos) std::abort();
    auto again = net::SocketAddr::parse_ip(ip->ip_text(), 45681);
    if (!again || !(*again == *ip)) std::abort();
  }
  // A host as the settings hold it, bracketed on the way to the parser.
  (void)net::parse_socket_addr(net::host_port_text(text, 45681));
  return 0;
}
