#include "audio/link/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/common/captured_log.hpp"
#include "fixtures/common/hex.hpp"

using namespace quorbel::audio;
namespace crypto = quorbel::crypto;
using quorbel::testing::CapturedLog;
using quorbel::testing::byte_range;
using quorbel::testing::hex;
using quorbel::testing::hex_array;
using Bytes = std::vector<std::uint8_t>;

namespace {

const auto SENDER_SECRET = hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const auto RECEIVER_SECRET = hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");

SessionCipher fixed_cipher() {
  auto sp = crypto::x25519_public(SENDER_SECRET), rp = crypto::x25519_public(RECEIVER_SECRET);
  return SessionCipher::from_shared(*crypto::x25519(SENDER_SECRET, rp), sp, rp);
}

}  // namespace

// The session cipher seals with the AEAD of crypto/ as it is (its vectors are checked
// there): key, nonce, plaintext and associated data each in their place.
TEST(SessionCipherTest, SealsWithTheAead) {
  const auto key = hex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = hex_array<12>("070000004041424344454647");
  const Bytes plain = byte_range(0, 40);
  const Bytes ad = byte_range(0x50, 0x5c);
  Bytes expect(plain.size() + crypto::AEAD_TAG_LEN);
  ASSERT_TRUE(crypto::aead_seal(key, nonce, plain, ad, expect));
  SessionCipher cipher(key);
  auto sealed = cipher.seal(nonce, plain, ad);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(*sealed, expect);
  EXPECT_EQ(cipher.open(nonce, expect, ad), plain);
  EXPECT_FALSE(cipher.open(nonce, expect, plain).has_value());  // other associated data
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
    CapturedLog log("quorbel_lib::audio::receiver=debug");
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
