#include "audio/crypto.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <string>
#include <vector>

#include "support/log.hpp"

using namespace quorbel::audio;
namespace crypto = quorbel::audio::crypto;
namespace qlog = quorbel::support::log;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  auto b = hex(text);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

Bytes range(int from, int to) {
  Bytes out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

// Lines of one log target while the capture lives.
struct LogCapture {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  explicit LogCapture(const char* filter) {
    qlog::add_sink(sink);
    qlog::set_filter(filter);
  }
  ~LogCapture() {
    qlog::set_filter("warn");
    qlog::remove_sink(sink);
  }
  std::vector<std::string> lines() { return sink->last_formatted(); }
};

const auto SENDER_SECRET = hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const auto RECEIVER_SECRET = hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");

SessionCipher fixed_cipher() {
  auto sp = crypto::x25519_public(SENDER_SECRET), rp = crypto::x25519_public(RECEIVER_SECRET);
  return SessionCipher::from_shared(*crypto::x25519(SENDER_SECRET, rp), sp, rp);
}

}  // namespace

TEST(CryptoPrimitives, X25519KnownAnswers) {
  struct Case {
    const char *scalar, *u, *out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Diffie-Hellman of the two published key pairs, both ways.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    auto r = crypto::x25519(hex_array<32>(c.scalar), hex_array<32>(c.u));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Bytes(r->begin(), r->end()), hex(c.out));
  }
  EXPECT_EQ(crypto::x25519_public(SENDER_SECRET),
            hex_array<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
}

TEST(CryptoPrimitives, X25519RefusesLowOrderKeys) {
  // The zero point and the point of order 8 both give an all-zero shared secret.
  for (const char* low : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    SCOPED_TRACE(low);
    EXPECT_FALSE(crypto::x25519(SENDER_SECRET, hex_array<32>(low)).has_value());
  }
}

TEST(CryptoPrimitives, HkdfSha256KnownAnswers) {
  struct Case {
    Bytes ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {Bytes(22, 0x0b), range(0, 13), range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::hkdf_sha256(c.salt, c.ikm, c.info, c.length), hex(c.okm));
}

TEST(CryptoPrimitives, ChaCha20Poly1305KnownAnswer) {
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  const Bytes plain(text.begin(), text.end());
  const auto key = hex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = hex_array<12>("070000004041424344454647");
  const Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes expect = hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b29"
      "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b"
      "6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  SessionCipher cipher(key);
  auto sealed = cipher.seal(nonce, plain, ad);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(*sealed, expect);
  EXPECT_EQ(cipher.open(nonce, expect, ad), plain);
}

// The project's own fixed values. A change here means every other device stops
// understanding this one; the independent peer pins the same figures.
TEST(SessionCipherTest, PinnedDerivationAndConfirmations) {
  auto sp = crypto::x25519_public(SENDER_SECRET), rp = crypto::x25519_public(RECEIVER_SECRET);
  auto cipher = fixed_cipher();
  EXPECT_EQ(Bytes(cipher.key().begin(), cipher.key().end()),
            hex("e8b4578364e8d8e20e45004379a4f13e656d668212adf6af5a2549ed93f03bac"));
  auto ad = confirm_ad(sp, rp);
  auto rc = cipher.confirm(RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TEXT, ad);
  auto sc = cipher.confirm(SENDER_CONFIRM_NONCE, SENDER_CONFIRM_TEXT, ad);
  ASSERT_TRUE(rc && sc);
  EXPECT_EQ(Bytes(rc->begin(), rc->end()), hex("c17cec6ca913f14cdb0ca1cd3413adbaaa1f6607ee7efcd157"));
  EXPECT_EQ(Bytes(sc->begin(), sc->end()), hex("a4c60214f3a64677ee25a13ec6f87495883ddd61db3feede23"));
  const std::uint8_t payload[] = {1, 2, 3};
  EXPECT_EQ(cipher.seal_packet(0x01020304, 7, PayloadKind::Opus, payload),
            hex("544f4c560301040302010700000067f8dc9fff40c0591e26747b19cdd68e9b9535"));
}

TEST(SessionCipherTest, KeyOrderAndConfirmationMismatches) {
  auto sp = crypto::x25519_public(SENDER_SECRET), rp = crypto::x25519_public(RECEIVER_SECRET);
  auto shared = *crypto::x25519(SENDER_SECRET, rp);
  auto right = SessionCipher::from_shared(shared, sp, rp);
  auto swapped = SessionCipher::from_shared(shared, rp, sp);
  EXPECT_FALSE(right == swapped);

  const auto ad = confirm_ad(sp, rp), ad_swapped = confirm_ad(rp, sp);
  auto rc = *right.confirm(RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TEXT, ad);
  EXPECT_TRUE(right.check_confirm(RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TEXT, ad, rc));
  // Reflected as the sender's confirmation: other nonce and constant.
  EXPECT_FALSE(right.check_confirm(SENDER_CONFIRM_NONCE, SENDER_CONFIRM_TEXT, ad, rc));
  EXPECT_FALSE(right.check_confirm(RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TEXT, ad_swapped, rc));
  EXPECT_FALSE(swapped.check_confirm(RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TEXT, ad, rc));
  // A tag that verifies over other plaintext is still a failed check.
  const ConfirmPlain other = {'Q', 'R', 'B', '-', 'R', 'X', '-', 'N', 'O'};
  auto sealed_other = *right.confirm(RECEIVER_CONFIRM_NONCE, other, ad);
  EXPECT_FALSE(right.check_confirm(RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TEXT, ad, sealed_other));
  EXPECT_FALSE(right.check_confirm(RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TEXT, ad, std::span(rc).first(24)));
}

TEST(SessionCipherTest, OpenLengthsAndWipedMoves) {
  auto cipher = fixed_cipher();
  const Nonce nonce{};
  EXPECT_FALSE(cipher.open(nonce, Bytes(15), {}).has_value());
  auto empty = cipher.seal(nonce, {}, {});
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 16u);
  EXPECT_EQ(cipher.open(nonce, *empty, {}), Bytes{});

  SessionCipher moved(std::move(cipher));
  EXPECT_EQ(cipher.key(), crypto::Key32{});  // NOLINT(bugprone-use-after-move): the source is wiped
  EXPECT_NE(moved.key(), crypto::Key32{});
}

TEST(SessionCipherTest, FixedNoncesHaveTheirForms) {
  for (const auto* n : {&RECEIVER_CONFIRM_NONCE, &SENDER_CONFIRM_NONCE}) {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE((*n)[i] >= 0x21 && (*n)[i] <= 0x7e);
    EXPECT_EQ((*n)[10], 0);
    EXPECT_EQ((*n)[11], 0);
  }
  for (int i = 0; i < 11; ++i) EXPECT_TRUE(SENDER_INFO_NONCE[i] >= 0x21 && SENDER_INFO_NONCE[i] <= 0x7e);
  EXPECT_EQ(SENDER_INFO_NONCE[11], 0);
  EXPECT_NE(RECEIVER_CONFIRM_NONCE, SENDER_CONFIRM_NONCE);
  EXPECT_NE(RECEIVER_CONFIRM_TEXT, SENDER_CONFIRM_TEXT);
}

TEST(DatagramAcceptance, RulesInOrder) {
  auto cipher = fixed_cipher();
  auto other = SessionCipher(crypto::Key32{1});
  const std::uint32_t live = 77;
  auto lookup = [&](std::uint32_t id) -> const SessionCipher* { return id == live ? &cipher : nullptr; };
  const auto from = *quorbel::support::net::SocketAddr::parse_ip("10.0.0.2", 5000);
  const Bytes payload(100, 0x5a);
  const Bytes valid = *cipher.seal_packet(live, 3, PayloadKind::Opus, payload);

  struct Case {
    const char* what;
    Bytes datagram;
    bool accepted;
    bool logged;
  };
  auto altered = [&](std::size_t index, std::uint8_t value) {
    Bytes d = valid;
    d[index] = value;
    return d;
  };
  auto cut = [&](std::size_t n) { return Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n)); };
  auto empty_payload = *cipher.seal_packet(live, 4, PayloadKind::PcmMono, {});
  const Case cases[] = {
      {"valid", valid, true, false},
      {"13 bytes", cut(13), false, false},
      {"14 bytes, live stream", cut(14), false, true},
      {"29 bytes, live stream", cut(29), false, true},
      {"30 bytes, empty payload", empty_payload, true, false},
      {"kind changed 1 to 2", altered(5, 2), false, true},
      {"sequence changed", altered(10, 4), false, true},
      {"payload changed", altered(20, 0), false, true},
      {"foreign magic", altered(0, 'X'), false, false},
      {"version 2", altered(4, 2), false, false},
      {"version 4", altered(4, 4), false, false},
      {"kind 3", altered(5, 3), false, false},
      {"unknown stream", *cipher.seal_packet(78, 3, PayloadKind::Opus, payload), false, false},
      {"stream 0", *cipher.seal_packet(0, 3, PayloadKind::Opus, payload), false, false},
      {"other key", *other.seal_packet(live, 3, PayloadKind::Opus, payload), false, true},
  };
  ASSERT_EQ(empty_payload.size(), 30u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log("quorbel_lib::audio::receiver=debug");
    auto opened = accept_datagram(c.datagram, from, lookup);
    EXPECT_EQ(opened.has_value(), c.accepted);
    auto lines = log.lines();
    EXPECT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged && !lines.empty()) {
      EXPECT_NE(lines[0].find("[RECEIVER] Dropping unauthenticated packet from 10.0.0.2:5000"), std::string::npos);
    }
  }
  auto opened = accept_datagram(valid, from, lookup);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, payload);
  EXPECT_EQ(opened->header.sequence, 3u);
  EXPECT_EQ(opened->header.kind, PayloadKind::Opus);
}

TEST(DatagramAcceptance, LargestDatagramsAndReusedBuffer) {
  auto cipher = fixed_cipher();
  std::vector<float> stereo(960, 0.5f);
  auto pcm = encode_pcm_samples(stereo);
  std::vector<std::uint8_t> buffer;
  ASSERT_TRUE(cipher.seal_packet_into(buffer, 5, 0, PayloadKind::PcmStereo, pcm));
  EXPECT_EQ(buffer.size(), 3870u);
  auto opened = cipher.open_packet(buffer);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, pcm);
  // Two sessions may use the same sequence: the stream id keeps the nonces apart.
  auto a = *cipher.seal_packet(5, 9, PayloadKind::Opus, pcm), b = *cipher.seal_packet(6, 9, PayloadKind::Opus, pcm);
  EXPECT_NE(Bytes(a.begin() + 14, a.end()), Bytes(b.begin() + 14, b.end()));
}
