/*
 * Checks how private and public keys are decoded, written back, used for signing and refused when
 * malformed. A table with one vector per key type feeds the broad tests, which decode both halves,
 * compare them with each other and with a peer ID, then sign with them, truncate them and alter
 * them. The narrower tests mostly use frame, which wraps raw key data in the serialised message,
 * so that one defect can sit inside otherwise valid framing. fromBytes takes that framed message,
 * while fromData takes a key type and the bare data.
 */
#include "p2p/crypto/errors.hpp"
#include "p2p/crypto/private_key.hpp"
#include "p2p/crypto/public_key.hpp"
#include "tests/p2p/crypto/key_vectors.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace p2p {
namespace {

using testVectors::fromHex;

std::vector<uint8_t> bytesOf(std::string_view s) {
    return {s.begin(), s.end()};
}

std::vector<uint8_t> toVector(const secureBytes& b) {
    return {b.begin(), b.end()};
}

// A PrivateKey/PublicKey message built by hand: 0x08 type 0x12 length data.
std::vector<uint8_t> frame(int type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out{0x08, static_cast<uint8_t>(type), 0x12};
    size_t n = data.size();
    // The length is a varint, low seven bits first, with 0x80 set on each byte except the last. 64
    // bytes of data give 0x40; 128 give 0x80 0x01.
    while (n >= 0x80) {
        out.push_back(static_cast<uint8_t>((n & 0x7f) | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

struct vectorCase {
    std::string name;
    keyType type;
    std::string_view privateHex, publicHex;
    std::string peerId;
};

// The ECDSA and RSA IDs start with "Qm" because their serialised public keys are too long to embed
// and are hashed instead. The other two IDs contain the key itself.
const vectorCase vectorCases[] = {
    {"ed25519", keyType::ed25519, testVectors::ed25519Private, testVectors::ed25519Public,
     "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
    {"ecdsa", keyType::ecdsa, testVectors::ecdsaPrivate, testVectors::ecdsaPublic,
     "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk"},
    {"secp256k1", keyType::secp256k1, testVectors::secp256k1Private, testVectors::secp256k1Public,
     "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY"},
    {"rsa", keyType::rsa, testVectors::rsaPrivate, testVectors::rsaPublic,
     "QmaeANgBs1DTSxWSrPPtobgQuxW8XTfsS4ydbK4rCHzqxG"},
};

TEST(Keys, SpecVectorsDecodeRoundTripAndDeriveThePublicKey) {
    for (const auto& c : vectorCases) {
        SCOPED_TRACE(c.name);
        auto privateBytes = fromHex(c.privateHex);
        auto publicBytes = fromHex(c.publicHex);

        // The two halves are decoded independently and only meet in the equality check further
        // down, so a fault in deriving the public key cannot hide behind a matching fault in
        // reading it.
        auto priv = privateKey::fromBytes(privateBytes);
        ASSERT_TRUE(priv) << priv.error().message();
        EXPECT_EQ(priv->type(), c.type);
        EXPECT_EQ(toVector(priv->bytes()), privateBytes);
        EXPECT_EQ(priv->publicKey().bytes(), publicBytes);
        EXPECT_EQ(priv->peerId().toString(), c.peerId);

        auto pub = publicKey::fromBytes(publicBytes);
        ASSERT_TRUE(pub) << pub.error().message();
        EXPECT_EQ(pub->type(), c.type);
        EXPECT_EQ(pub->bytes(), publicBytes);
        EXPECT_EQ(*pub, priv->publicKey());
        EXPECT_EQ(pub->toPeerId().toString(), c.peerId);
    }
}

TEST(Keys, EveryTypeSignsAndTheVectorPublicKeyVerifies) {
    auto message = bytesOf("libp2p signature test");
    for (const auto& c : vectorCases) {
        SCOPED_TRACE(c.name);
        auto priv = privateKey::fromBytes(fromHex(c.privateHex)).value();
        auto pub = publicKey::fromBytes(fromHex(c.publicHex)).value();
        // The signature is verified rather than compared with a stored one, since an ECDSA
        // signature may differ from run to run.
        auto signature = priv.sign(message);
        ASSERT_TRUE(signature);
        EXPECT_TRUE(pub.verify(message, *signature));

        auto otherMessage = message;
        // Changes the final 't' (0x74) to 'u' (0x75), a one-bit difference that must be enough to
        // fail.
        otherMessage.back() ^= 1;
        EXPECT_FALSE(pub.verify(otherMessage, *signature));
        auto badSignature = *signature;
        // Picks an index that exists whatever the signature length. A 64-byte Ed25519 signature is
        // changed at index 32, the first byte of its second half.
        badSignature[badSignature.size() / 2] ^= 0x40;
        EXPECT_FALSE(pub.verify(message, badSignature));
        EXPECT_FALSE(pub.verify(message, {}));
        auto truncated = *signature;
        truncated.pop_back();
        EXPECT_FALSE(pub.verify(message, truncated));
    }
}

TEST(Keys, SignaturesDoNotVerifyUnderAnotherKey) {
    auto message = bytesOf("m");
    auto a = privateKey::generateEd25519().value();
    auto b = privateKey::generateEd25519().value();
    // A key of another type covers the case where the verifier is handed a signature made under a
    // different scheme. It has to answer false, just as it does for the wrong key of the same
    // type.
    auto ecdsa = privateKey::fromBytes(fromHex(testVectors::ecdsaPrivate)).value();
    auto signature = a.sign(message).value();
    EXPECT_TRUE(a.publicKey().verify(message, signature));
    EXPECT_FALSE(b.publicKey().verify(message, signature));
    EXPECT_FALSE(ecdsa.publicKey().verify(message, signature));
}

TEST(Keys, Ed25519MatchesRfc8032) {
    // RFC 8032 section 7.1, test 1 (empty message) and test 2 (one byte).
    auto seed = fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto key = privateKey::fromEd25519Seed(seed).value();
    EXPECT_EQ(key.publicKey().data(),
              fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    // Ed25519 signing is deterministic, so the result can be compared byte for byte. The empty
    // braces are the empty message of test 1.
    EXPECT_EQ(key.sign({}).value(),
              fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
                      "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));

    auto key2 = privateKey::fromEd25519Seed(
                    fromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"))
                    .value();
    std::vector<uint8_t> message{0x72};
    auto signature = key2.sign(message).value();
    EXPECT_EQ(signature, fromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e1"
                                 "5996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"));
    // fromData gets the bare 32 bytes, without the type and length framing that fromBytes expects.
    auto pub = publicKey::fromData(
        keyType::ed25519, fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pub->verify(message, signature));
    EXPECT_EQ(*pub, key2.publicKey());
}

TEST(Keys, GeneratedEd25519KeysAreFreshAndSerialiseTo68Bytes) {
    auto a = privateKey::generateEd25519().value();
    auto b = privateKey::generateEd25519().value();
    EXPECT_NE(a.peerId(), b.peerId());
    auto bytes = a.bytes();
    // Four bytes of framing, then a 32-byte seed and a 32-byte public key: 4 + 64 = 68. The 0x40
    // checked next is that data length, 64.
    ASSERT_EQ(bytes.size(), 68u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4),
              (std::vector<uint8_t>{0x08, 0x01, 0x12, 0x40}));
    // The last 32 bytes are the public key.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 36, bytes.end()), a.publicKey().data());
    auto again = privateKey::fromBytes(std::vector<uint8_t>(bytes.begin(), bytes.end())).value();
    EXPECT_EQ(again.peerId(), a.peerId());
    // The ID begins with the same six bytes for any Ed25519 key (multihash code and length, then
    // the key's framing), and its total length is fixed, so the base58 text always opens the same
    // way.
    EXPECT_TRUE(a.peerId().toString().starts_with("12D3KooW"));
    EXPECT_EQ(a.publicKey().bytes().size(), 36u);
}

TEST(Keys, Ed25519LegacyAndMismatchedForms) {
    auto vector = fromHex(testVectors::ed25519Private);
    // Skips the framing 0x08 0x01 0x12 0x40 and leaves the 64 bytes of data.
    std::vector<uint8_t> data(vector.begin() + 4, vector.end());  // seed + public
    std::vector<uint8_t> pub(data.begin() + 32, data.end());

    auto legacyData = data;
    // The legacy form repeats the public key: seed, public, public, 96 bytes in all.
    legacyData.insert(legacyData.end(), pub.begin(), pub.end());
    auto legacy = privateKey::fromBytes(frame(1, legacyData));
    ASSERT_TRUE(legacy);
    EXPECT_EQ(toVector(legacy->bytes()), vector);  // written back in the 64-byte form

    auto copiesDiffer = legacyData;
    // Only the second copy changes (byte 95), so the data contradicts itself and is reported as
    // malformed, not as a mismatch with the seed.
    copiesDiffer.back() ^= 1;
    EXPECT_EQ(privateKey::fromBytes(frame(1, copiesDiffer)).error(), cryptoErrc::malformedKey);

    auto wrongPublic = data;
    // Byte 63 ends the only public copy. The layout is valid, but the key derived from the seed no
    // longer equals the stored one.
    wrongPublic.back() ^= 1;
    EXPECT_EQ(privateKey::fromBytes(frame(1, wrongPublic)).error(), cryptoErrc::keyMismatch);

    auto wrongPublicBoth = legacyData;
    // Both copies get the same change, so they still agree with each other and only the comparison
    // with the seed can catch it.
    wrongPublicBoth[63] ^= 1;
    wrongPublicBoth[95] ^= 1;
    EXPECT_EQ(privateKey::fromBytes(frame(1, wrongPublicBoth)).error(), cryptoErrc::keyMismatch);

    // Only 64 and 96 bytes are valid lengths. The list takes the neighbours of both, plus nothing
    // at all, a lone seed (32) and a further 32-byte step (128).
    for (size_t size : {0u, 32u, 63u, 65u, 95u, 97u, 128u}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> d(size, 1);
        EXPECT_EQ(privateKey::fromBytes(frame(1, d)).error(), cryptoErrc::malformedKey);
    }
}

TEST(Keys, RejectsNonCanonicalFraming) {
    auto vector = fromHex(testVectors::ed25519Public);
    std::vector<uint8_t> data(vector.begin() + 4, vector.end());
    // Control case: the hand-built frame is accepted as it stands, so the refusals below come from
    // the change made in each case.
    ASSERT_TRUE(publicKey::fromBytes(frame(1, data)));

    // Protobuf parsers commonly tolerate reordered, repeated or unknown fields. Here a key must
    // have exactly one serialised form, because the peer ID is derived from those bytes and a
    // second spelling would give the same key a second ID.
    struct {
        std::string name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"fields reversed",
         [&] {
             std::vector<uint8_t> v{0x12, 0x20};
             v.insert(v.end(), data.begin(), data.end());
             v.push_back(0x08);
             v.push_back(0x01);
             return v;
         }()},
        {"extra field",
         [&] {
             auto v = vector;
             v.insert(v.end(), {0x18, 0x01});
             return v;
         }()},
        {"type repeated",
         [&] {
             auto v = vector;
             v.insert(v.begin(), {0x08, 0x01});
             return v;
         }()},
        {"non-minimal type varint",
         [&] {
             auto v = vector;
             // 0x81 0x00 still decodes to 1, but takes two bytes where 0x01 is enough.
             v[1] = 0x81;
             v.insert(v.begin() + 2, 0x00);
             return v;
         }()},
        {"missing data", {0x08, 0x01}},
        {"missing type", [&] { return std::vector<uint8_t>(vector.begin() + 2, vector.end()); }()},
        {"unknown type", frame(4, data)},
        {"trailing byte",
         [&] {
             auto v = vector;
             v.push_back(0x00);
             return v;
         }()},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(publicKey::fromBytes(c.bytes));
        // The same framing flaws in a private key.
        auto priv = c.bytes;
        EXPECT_FALSE(privateKey::fromBytes(priv));
    }
}

TEST(Keys, EveryTruncationAndByteFlipOfTheVectorsFailsCleanly) {
    for (const auto& c : vectorCases) {
        SCOPED_TRACE(c.name);
        for (auto hex : {c.privateHex, c.publicHex}) {
            auto bytes = fromHex(hex);
            bool isPrivate = hex == c.privateHex;
            auto decode = [&](std::span<const uint8_t> b) {
                // The two decoders return different result types, so both are reduced to bool to
                // give the lambda a single return type.
                return isPrivate ? bool(privateKey::fromBytes(b)) : bool(publicKey::fromBytes(b));
            };
            // The RSA vectors are long and each RSA decode signs once; a coprime stride still
            // reaches every field of the DER structure.
            size_t step = c.type == keyType::rsa ? 7 : 1;
            // Starts at 0, so empty input is covered, and stops before the full length, which
            // would decode.
            for (size_t cut = 0; cut < bytes.size(); cut += step) {
                SCOPED_TRACE(cut);
                EXPECT_FALSE(decode(std::span(bytes).first(cut)));
            }
            // Flipping a byte may give another valid key, but never a crash or a wrong round trip.
            for (size_t i = 0; i < bytes.size(); i += step) {
                auto flipped = bytes;
                flipped[i] ^= 0x01;
                if (isPrivate) {
                    auto k = privateKey::fromBytes(flipped);
                    if (k) {
                        // An accepted key must write back exactly the bytes it was read from. A
                        // decoder that ignored the flipped bit would return the original encoding
                        // and fail here.
                        EXPECT_EQ(toVector(k->bytes()), flipped);
                    }
                } else {
                    auto k = publicKey::fromBytes(flipped);
                    if (k) {
                        EXPECT_EQ(k->bytes(), flipped);
                    }
                }
            }
        }
    }
}

TEST(Keys, Secp256k1RejectsInvalidScalarsAndPoints) {
    // The order n of the secp256k1 group. A private scalar must lie in 1 to n - 1, so 0 and n are
    // refused and n - 1 is the largest accepted value.
    const auto order = fromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    auto orderMinusOne = order;
    // The last byte goes from 0x41 to 0x40, so there is no borrow to carry into the bytes before
    // it.
    orderMinusOne.back() -= 1;
    EXPECT_EQ(privateKey::fromBytes(frame(2, std::vector<uint8_t>(32, 0))).error(), cryptoErrc::malformedKey);
    EXPECT_EQ(privateKey::fromBytes(frame(2, order)).error(), cryptoErrc::malformedKey);
    EXPECT_TRUE(privateKey::fromBytes(frame(2, orderMinusOne)));
    EXPECT_EQ(privateKey::fromBytes(frame(2, std::vector<uint8_t>(31, 1))).error(), cryptoErrc::malformedKey);

    auto pub = fromHex(testVectors::secp256k1Public);
    std::vector<uint8_t> point(pub.begin() + 4, pub.end());
    ASSERT_EQ(point.size(), 33u);
    auto badPrefix = point;
    // A 33-byte compressed point starts with 0x02 or 0x03. 0x04 marks the uncompressed form, which
    // needs 65 bytes.
    badPrefix[0] = 0x04;
    EXPECT_FALSE(publicKey::fromData(keyType::secp256k1, badPrefix));
    // x = 5 has no point on secp256k1 (5^3 + 7 = 132 is not a square mod p).
    std::vector<uint8_t> notOnCurve(33, 0);
    notOnCurve[0] = 0x02;
    // x is big-endian in bytes 1 to 32, so setting the last byte alone gives x = 5.
    notOnCurve[32] = 0x05;
    EXPECT_FALSE(publicKey::fromData(keyType::secp256k1, notOnCurve));
}

std::vector<uint8_t> rsaPublicDer(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    unsigned char* out = nullptr;
    // With out null, i2d_PUBKEY allocates the buffer and returns its length. The bytes are copied
    // into the vector before the buffer goes back through OPENSSL_free, and the key needs its own
    // EVP_PKEY_free.
    int length = i2d_PUBKEY(key, &out);
    std::vector<uint8_t> der(out, out + length);
    OPENSSL_free(out);
    EVP_PKEY_free(key);
    return der;
}

TEST(Keys, RsaKeysOutsideTheAcceptedSizesAreRefused) {
    auto small = publicKey::fromData(keyType::rsa, rsaPublicDer(1024));
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), cryptoErrc::unsupportedKeySize);
    EXPECT_TRUE(publicKey::fromData(keyType::rsa, rsaPublicDer(2048)));
}

TEST(Keys, InconsistentRsaPrivateKeysAreRefused) {
    auto rsa = fromHex(testVectors::rsaPrivate);
    // Framing (5 bytes), SEQUENCE header (4), version (3), n (5 + 512), e (5), then d's header (5).
    const size_t dStart = 5 + 4 + 3 + 5 + 512 + 5 + 5;
    // These two checks pin the offset: if the vector were replaced by one with another layout, the
    // test would stop here instead of altering some unrelated field.
    ASSERT_EQ(rsa[dStart - 5], 0x02);  // INTEGER
    ASSERT_EQ(rsa[dStart], 0xa4);      // d's first byte in the vector
    auto badD = rsa;
    // The change stays inside the digits of d, so the DER still parses and only the relation
    // between the numbers is broken.
    badD[dStart + 100] ^= 0x01;
    EXPECT_EQ(privateKey::fromBytes(badD).error(), cryptoErrc::keyMismatch);
    auto badN = rsa;
    // The same for the modulus: its digits begin at offset 17, and byte 100 of them is altered.
    badN[5 + 4 + 3 + 5 + 100] ^= 0x01;
    EXPECT_EQ(privateKey::fromBytes(badN).error(), cryptoErrc::keyMismatch);
}

TEST(Keys, DerKeysMustBeOfTheirDeclaredType) {
    auto ecdsaDer = fromHex(testVectors::ecdsaPublic);
    // The ECDSA data is 91 bytes, so its length fits one varint byte and the framing is four
    // bytes. The RSA data below needs two length bytes, hence the five skipped there.
    std::vector<uint8_t> spki(ecdsaDer.begin() + 4, ecdsaDer.end());
    EXPECT_TRUE(publicKey::fromData(keyType::ecdsa, spki));
    EXPECT_FALSE(publicKey::fromData(keyType::rsa, spki));
    auto rsaDer = fromHex(testVectors::rsaPublic);
    std::vector<uint8_t> rsaSpki(rsaDer.begin() + 5, rsaDer.end());
    EXPECT_TRUE(publicKey::fromData(keyType::rsa, rsaSpki));
    EXPECT_FALSE(publicKey::fromData(keyType::ecdsa, rsaSpki));
    auto trailing = rsaSpki;
    // The DER structure is complete without this byte, so a parser that stopped at its end would
    // miss the extra one.
    trailing.push_back(0);
    EXPECT_FALSE(publicKey::fromData(keyType::rsa, trailing));
}

}  // namespace
}  // namespace p2p
