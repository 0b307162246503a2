// The primitives against their published test vectors (RFC 7748, RFC 5869, RFC 8439,
// FIPS 180-2, RFC 4231), and their refusals.
#include "crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/common/hex.hpp"

namespace crypto = quorbel::crypto;
using quorbel::testing::byte_range;
using quorbel::testing::hex;
using quorbel::testing::hex_array;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

const auto SENDER_SECRET = hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");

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
      {Bytes(22, 0x0b), byte_range(0, 13), byte_range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {byte_range(0, 0x50), byte_range(0x60, 0xb0), byte_range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::hkdf_sha256(c.salt, c.ikm, c.info, c.length), hex(c.okm));
}

TEST(CryptoPrimitives, ChaCha20Poly1305KnownAnswerAndRefusals) {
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
  Bytes sealed(plain.size() + crypto::AEAD_TAG_LEN);
  ASSERT_TRUE(crypto::aead_seal(key, nonce, plain, ad, sealed));
  EXPECT_EQ(sealed, expect);
  EXPECT_FALSE(crypto::aead_seal(key, nonce, plain, ad, std::span(sealed).first(sealed.size() - 1)));

  Bytes opened(plain.size());
  ASSERT_TRUE(crypto::aead_open(key, nonce, expect, ad, opened));
  EXPECT_EQ(opened, plain);
  // Any altered byte, other associated data or a short input: refused, and nothing of the
  // plaintext is left in the output.
  struct Case {
    const char* what;
    Bytes sealed;
    Bytes ad;
  };
  Bytes flipped = expect;
  flipped[7] ^= 0x01;
  Bytes bad_tag = expect;
  bad_tag.back() ^= 0x80;
  const Case cases[] = {
      {"ciphertext altered", flipped, ad},
      {"tag altered", bad_tag, ad},
      {"other associated data", expect, Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out(plain.size(), 0xaa);
    EXPECT_FALSE(crypto::aead_open(key, nonce, c.sealed, c.ad, out));
    EXPECT_EQ(out, Bytes(plain.size(), 0));
  }
  Bytes none(0);
  EXPECT_FALSE(crypto::aead_open(key, nonce, std::span(expect).first(crypto::AEAD_TAG_LEN - 1), ad, none));
}

TEST(CryptoPrimitives, Sha256AndHmacKnownAnswers) {
  const auto abc = bytes_of("abc");
  EXPECT_EQ(crypto::sha256({abc}),
            hex_array<32>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(crypto::sha256({}), hex_array<32>("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  // Parts hash as their concatenation, wherever they are cut.
  const auto long_text = bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  const auto whole = hex_array<32>("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(crypto::sha256({long_text}), whole);
  const std::span<const std::uint8_t> all(long_text);
  EXPECT_EQ(crypto::sha256({all.first(5), all.subspan(5, 0), all.subspan(5)}), whole);

  // RFC 4231, cases 1 and 2.
  EXPECT_EQ(crypto::hmac_sha256(Bytes(20, 0x0b), bytes_of("Hi There")),
            hex_array<32>("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
  EXPECT_EQ(crypto::hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?")),
            hex_array<32>("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

TEST(CryptoPrimitives, EqualComparesLengthAndEveryByte) {
  const Bytes key = byte_range(0, 32);
  Bytes last = key;
  last.back() ^= 0x01;
  Bytes first = key;
  first.front() ^= 0x80;
  EXPECT_TRUE(crypto::equal(key, Bytes(key)));
  EXPECT_TRUE(crypto::equal({}, {}));
  EXPECT_FALSE(crypto::equal(key, last));
  EXPECT_FALSE(crypto::equal(key, first));
  EXPECT_FALSE(crypto::equal(key, std::span(key).first(31)));  // a prefix is not the key
  EXPECT_FALSE(crypto::equal({}, key));
}

TEST(CryptoPrimitives, RandomBytesAndWipe) {
  Bytes a(32), b(32);
  crypto::random_bytes(a);
  crypto::random_bytes(b);
  EXPECT_NE(a, Bytes(32, 0));  // 2^-256 to fail by chance
  EXPECT_NE(a, b);
  crypto::random_bytes({});  // nothing to fill is no error

  crypto::wipe(a);
  EXPECT_EQ(a, Bytes(32, 0));
  std::string secret = "private half of a key";
  crypto::wipe(secret);
  EXPECT_EQ(secret, std::string(21, '\0'));
  std::string empty;
  crypto::wipe(empty);
  EXPECT_TRUE(empty.empty());

  std::uint32_t first = crypto::random_u32();
  bool changed = false;
  for (int i = 0; i < 8 && !changed; ++i) changed = crypto::random_u32() != first;  // 2^-256 to fail by chance
  EXPECT_TRUE(changed);

  // A fresh ephemeral key is random and its public half matches its secret.
  crypto::EphemeralKey one;
  crypto::EphemeralKey two;
  EXPECT_NE(one.secret, two.secret);
  EXPECT_EQ(one.public_key, crypto::x25519_public(one.secret));
}
