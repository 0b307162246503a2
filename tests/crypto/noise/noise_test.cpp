// The Noise layer against the published XX vector, and its refusals.

#include "crypto/noise/handshake_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace quorbel::crypto::noise {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes unhex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

SecretKey key(const std::string& text) {
  Bytes b = unhex(text);
  return SecretKey(std::span<const std::uint8_t, KEY_LEN>(b.data(), KEY_LEN));
}

std::string shared_dir() {
  const char* env = std::getenv("QUORBEL_SHARED_DIR");
  return env != nullptr && *env != '\0' ? env : QUORBEL_SHARED_DIR;
}

std::string vector_path() { return shared_dir() + "/testdata/noise/noise_xx_25519_chachapoly_sha256.json"; }

TEST(NoiseVector, HandshakeAndTransportMatchThePublishedBytes) {
  ASSERT_TRUE(init());
  std::ifstream in(vector_path());
  if (!in.good()) GTEST_SKIP() << vector_path() << " is missing; point QUORBEL_SHARED_DIR at the shared directory";
  auto v = nlohmann::json::parse(in)["vectors"][0];
  ASSERT_EQ(v["protocol_name"], std::string(PROTOCOL_NAME));
  Bytes prologue = unhex(v["init_prologue"]);
  ASSERT_EQ(prologue, unhex(v["resp_prologue"]));

  HandshakeState initiator(HandshakeState::Role::Initiator, prologue, key(v["init_static"]));
  HandshakeState responder(HandshakeState::Role::Responder, prologue, key(v["resp_static"]));
  initiator.set_ephemeral_for_test(key(v["init_ephemeral"]));
  responder.set_ephemeral_for_test(key(v["resp_ephemeral"]));

  const auto& messages = v["messages"];
  ASSERT_EQ(messages.size(), 6u);
  Bytes wire(MAX_MESSAGE_LEN);
  Bytes plain(MAX_MESSAGE_LEN);
  // One vector message through a handshake or a transport state: the wire bytes must match
  // the vector and the reader must get the payload back.
  auto exchange = [&](auto& writer, auto& reader, int i) {
    Bytes payload = unhex(messages[i]["payload"]);
    auto n = writer.write_message(payload, wire);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + *n), unhex(messages[i]["ciphertext"])) << "message " << i;
    auto got = reader.read_message(std::span(wire).first(*n), plain);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + *got), payload) << "message " << i;
  };
  for (int i = 0; i < 3; ++i) {
    HandshakeState& writer = i % 2 == 0 ? initiator : responder;
    HandshakeState& reader = i % 2 == 0 ? responder : initiator;
    ASSERT_NO_FATAL_FAILURE(exchange(writer, reader, i));
  }
  ASSERT_TRUE(initiator.is_finished());
  ASSERT_TRUE(responder.is_finished());
  Bytes hash = unhex(v["handshake_hash"]);
  EXPECT_EQ(Bytes(initiator.handshake_hash().begin(), initiator.handshake_hash().end()), hash);
  EXPECT_EQ(Bytes(responder.handshake_hash().begin(), responder.handshake_hash().end()), hash);
  EXPECT_EQ(initiator.remote_static(), public_key_of(key(v["resp_static"])));
  EXPECT_EQ(responder.remote_static(), public_key_of(key(v["init_static"])));

  auto ti = initiator.into_transport();
  auto tr = responder.into_transport();
  ASSERT_TRUE(ti && tr);
  // After the handshake the vector's messages keep alternating, starting with the
  // responder (who sent the second handshake message and spoke last but one).
  for (int i = 3; i < 6; ++i) {
    TransportState& writer = i % 2 == 0 ? *ti : *tr;
    TransportState& reader = i % 2 == 0 ? *tr : *ti;
    ASSERT_NO_FATAL_FAILURE(exchange(writer, reader, i));
  }
}

struct Pair {
  HandshakeState i;
  HandshakeState r;
};

Pair fresh_pair() {
  auto a = generate_keypair();
  auto b = generate_keypair();
  Bytes prologue{'p'};
  return Pair{HandshakeState(HandshakeState::Role::Initiator, prologue, a->private_key),
              HandshakeState(HandshakeState::Role::Responder, prologue, b->private_key)};
}

TEST(NoiseRefusals, AlteredOrMisorderedMessagesFail) {
  ASSERT_TRUE(init());
  Bytes wire(MAX_MESSAGE_LEN);
  Bytes plain(MAX_MESSAGE_LEN);

  {  // a flipped bit in the responder's encrypted static key
    Pair p = fresh_pair();
    auto n1 = p.i.write_message({}, wire);
    ASSERT_TRUE(p.r.read_message(std::span(wire).first(*n1), plain));
    auto n2 = p.r.write_message({}, wire);
    wire[40] ^= 0x01;
    auto got = p.i.read_message(std::span(wire).first(*n2), plain);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("decryption failed"), std::string::npos);
  }
  {  // a peer ephemeral of low order carries no secret
    Pair p = fresh_pair();
    auto n1 = p.i.write_message({}, wire);
    ASSERT_TRUE(p.r.read_message(std::span(wire).first(*n1), plain));
    auto n2 = p.r.write_message({}, wire);
    std::fill(wire.begin(), wire.begin() + 32, 0);
    auto got = p.i.read_message(std::span(wire).first(*n2), plain);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "invalid peer public key");
  }
  {  // messages too short, wrong turn, transport before the end
    Pair p = fresh_pair();
    EXPECT_FALSE(p.r.write_message({}, wire));
    EXPECT_FALSE(p.r.read_message(std::span(wire).first(31), plain));
    EXPECT_FALSE(p.i.into_transport());
  }
  {  // transport: replayed, dropped and reordered frames all fail; a frame too big fails
    Pair p = fresh_pair();
    for (int step = 0; step < 3; ++step) {
      HandshakeState& w = step % 2 == 0 ? p.i : p.r;
      HandshakeState& r = step % 2 == 0 ? p.r : p.i;
      auto n = w.write_message({}, wire);
      ASSERT_TRUE(n);
      ASSERT_TRUE(r.read_message(std::span(wire).first(*n), plain));
    }
    EXPECT_EQ(p.i.handshake_hash(), p.r.handshake_hash());
    auto a = p.i.into_transport();
    auto b = p.r.into_transport();
    Bytes m1(20), m2(20);
    Bytes msg{1, 2, 3, 4};
    ASSERT_EQ(*a->write_message(msg, m1), 20u);
    ASSERT_EQ(*a->write_message(msg, m2), 20u);
    EXPECT_FALSE(b->read_message(m2, plain)) << "second frame accepted before the first";
    ASSERT_TRUE(b->read_message(m1, plain));
    EXPECT_FALSE(b->read_message(m1, plain)) << "replay accepted";
    ASSERT_TRUE(b->read_message(m2, plain));
    EXPECT_EQ(b->receiving_nonce(), 2u);
    Bytes big(MAX_MESSAGE_LEN - TAG_LEN + 1);
    auto too_big = a->write_message(big, wire);
    ASSERT_FALSE(too_big);
    EXPECT_NE(too_big.error().find("too long"), std::string::npos);
    EXPECT_TRUE(a->write_message(std::span(big).first(MAX_MESSAGE_LEN - TAG_LEN), wire));
  }
}

}  // namespace
}  // namespace quorbel::crypto::noise
