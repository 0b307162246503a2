// The input link's bytes on the wire for fixed static and ephemeral keys, as computed by
// an independent implementation (make_link_golden.py beside this file): preambles,
// prologue, frames, Hello payloads, the first transport frame each way and the code.

#include <gtest/gtest.h>

#include <future>

#include "input/link/secure.hpp"

namespace quorbel::input {
namespace {

namespace net = support::net;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const char* const INITIATOR_TO_RESPONDER =
    "5142494e0300205869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b0048bb393122a9dd7e3e19dd4433a6c67"
    "43ff2454a8d4e165786a5f1235a87aaf27ee8fe6ad69c23982180ce364adc4a31dd957307fc0f06ecf04f52be0d71d134fad531d9d6378c"
    "b957";
const char* const RESPONDER_TO_INITIATOR =
    "5142494e03006a244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad49f197d6be61b51372854b4947bb7968e90"
    "c719fe79550e48ecf696cc4e7b51e16e670393e37c925c4372c26214c03eb245ad2065b26f62f80f657c75144fe58adf93f5d6f91a480f3"
    "1030";
const char* const MOTION_FRAME = "00198a87073f39932a4305685cd225842eb62cfcf476ed6508db1f";
const char* const PONG_FRAME = "0011068cfc77293b4ef7e568dfd829e1bd125f";
constexpr std::uint32_t CODE = 92225;
const char* const FINGERPRINT_INITIATOR = "AAA8FFF703B50B22";
const char* const FINGERPRINT_RESPONDER = "BC841DB8FEA3EFD8";

Bytes unhex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

crypto::noise::SecretKey counting_key(std::uint8_t first) {
  std::array<std::uint8_t, 32> b{};
  for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return crypto::noise::SecretKey(b);
}

struct Wire {
  net::TcpStream ours;    // the side the library runs on
  net::TcpStream theirs;  // the test's raw end
};

Wire connected_pair() {
  auto l = net::TcpListener::bind(*net::SocketAddr::parse_ip("127.0.0.1", 0));
  auto c = net::TcpStream::connect(*l->local_addr(), 1000ms);
  auto s = l->accept(1000ms);
  return Wire{std::move(**s), std::move(*c)};
}

Bytes read_n(net::TcpStream& s, std::size_t n) {
  Bytes b(n);
  auto r = s.read_exact(b, 3000ms);
  EXPECT_TRUE(r) << r.error();
  return b;
}

TEST(SecureGolden, ResponderWritesAndAcceptsTheFixedTranscript) {
  Wire w = connected_pair();
  auto link = std::async(std::launch::async, [&] {
    return handshake_with_ephemeral_for_test(std::move(w.ours), counting_key(65), "Target", false, counting_key(97));
  });
  Bytes i_to_r = unhex(INITIATOR_TO_RESPONDER);
  Bytes r_to_i = unhex(RESPONDER_TO_INITIATOR);
  ASSERT_TRUE(w.theirs.write_all(i_to_r, 1000ms));  // message 3 may wait in the socket
  EXPECT_EQ(read_n(w.theirs, r_to_i.size()), r_to_i);
  auto r = link.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->code, CODE);
  EXPECT_EQ(r->peer_fingerprint, FINGERPRINT_INITIATOR);
  EXPECT_EQ(r->peer_name, "Host");

  ASSERT_TRUE(w.theirs.write_all(unhex(MOTION_FRAME), 1000ms));
  auto m = r->receiver.recv();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, InputMsg(InputMsg::Motion{1.5f, -2.0f}));
  ASSERT_TRUE(r->sender.send(InputMsg::Pong{}));
  EXPECT_EQ(read_n(w.theirs, unhex(PONG_FRAME).size()), unhex(PONG_FRAME));
}

TEST(SecureGolden, InitiatorWritesAndAcceptsTheFixedTranscript) {
  Wire w = connected_pair();
  auto link = std::async(std::launch::async, [&] {
    return handshake_with_ephemeral_for_test(std::move(w.ours), counting_key(1), "Host", true, counting_key(33));
  });
  Bytes i_to_r = unhex(INITIATOR_TO_RESPONDER);
  Bytes r_to_i = unhex(RESPONDER_TO_INITIATOR);
  const std::size_t opening = 5 + 2 + 32;
  EXPECT_EQ(read_n(w.theirs, opening), Bytes(i_to_r.begin(), i_to_r.begin() + opening));
  ASSERT_TRUE(w.theirs.write_all(r_to_i, 1000ms));
  EXPECT_EQ(read_n(w.theirs, i_to_r.size() - opening), Bytes(i_to_r.begin() + opening, i_to_r.end()));
  auto r = link.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->code, CODE);
  EXPECT_EQ(r->peer_fingerprint, FINGERPRINT_RESPONDER);
  EXPECT_EQ(r->peer_name, "Target");

  ASSERT_TRUE(r->sender.send(InputMsg::Motion{1.5f, -2.0f}));
  EXPECT_EQ(read_n(w.theirs, unhex(MOTION_FRAME).size()), unhex(MOTION_FRAME));
  ASSERT_TRUE(w.theirs.write_all(unhex(PONG_FRAME), 1000ms));
  auto m = r->receiver.recv();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, InputMsg(InputMsg::Pong{}));
}

}  // namespace
}  // namespace quorbel::input
