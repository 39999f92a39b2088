/*
 * Checks that a peer ID survives the trip between its text forms, its bytes and the public key it
 * comes from. An ID is a multihash: short serialised keys are embedded whole under the identity
 * code, and longer ones are replaced by their SHA-256 digest. The tests go from text to ID and
 * back, from key to ID, and from raw bytes through both, then check that equality, order and
 * hashing follow the bytes and not the text an ID was read from.
 */
#include "p2p/crypto/peer_id.hpp"
#include "p2p/crypto/errors.hpp"
#include "p2p/encoding/base58.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace p2p {
namespace {

std::vector<uint8_t> fromHex(std::string_view hex) {
    std::vector<uint8_t> out;
    // Testing i + 1 keeps substr on whole pairs: an odd last digit is dropped, and an empty string
    // gives an empty vector.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The Ed25519 public key test vector of the libp2p peer-id spec.
const std::vector<uint8_t> ed25519PublicKey =
    fromHex("080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");

TEST(PeerId, ParsesTheSpecExamplesInBothForms) {
    auto legacy = peerId::fromString("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
    auto cid = peerId::fromString("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
    ASSERT_TRUE(legacy);
    ASSERT_TRUE(cid);
    // The base58 and CID texts are two spellings of one ID. toString gives the base58 form even
    // when the ID was parsed from a CID.
    EXPECT_EQ(*legacy, *cid);
    EXPECT_EQ(cid->toString(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
    EXPECT_EQ(legacy->toCidString(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
    // Two bytes of multihash header and a 32-byte digest.
    EXPECT_EQ(legacy->bytes().size(), 34u);
    // A digest cannot be turned back into a key, so a hashed ID has nothing to return here.
    EXPECT_TRUE(legacy->inlinePublicKey().empty());

    auto ed = peerId::fromString("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
    ASSERT_TRUE(ed);
    EXPECT_EQ(ed->toString(), "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
    // The embedded part is the whole serialised key, four bytes of framing and 32 of key, not just
    // the raw key.
    EXPECT_EQ(ed->inlinePublicKey().size(), 36u);
    auto viaCid = peerId::fromString(ed->toCidString());
    ASSERT_TRUE(viaCid);
    EXPECT_EQ(*viaCid, *ed);
}

TEST(PeerId, DerivesFromSerializedPublicKeys) {
    auto id = peerId::fromSerializedPublicKey(ed25519PublicKey);
    EXPECT_EQ(id.toString(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
    auto inlined = id.inlinePublicKey();
    EXPECT_EQ(std::vector<uint8_t>(inlined.begin(), inlined.end()), ed25519PublicKey);
    EXPECT_EQ(id.toCidString(), "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6");

    // The ECDSA vector serialises to 95 bytes, so its ID is a SHA-256 multihash.
    auto ecdsa = peerId::fromSerializedPublicKey(
        fromHex("0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83ab"
                "ab44abf3161f"
                "162a4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e62"));
    EXPECT_EQ(ecdsa.toString(), "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk");

    // 42 bytes is the last size that is embedded.
    EXPECT_EQ(peerId::fromSerializedPublicKey(std::vector<uint8_t>(42, 7)).bytes().size(), 44u);
    // One byte more and the key is hashed: 2 + 32 = 34 bytes, where embedding would have given 2 +
    // 43 = 45.
    EXPECT_EQ(peerId::fromSerializedPublicKey(std::vector<uint8_t>(43, 7)).bytes().size(), 34u);
}

TEST(PeerId, RejectsInvalidText) {
    // 'z' is a valid base58 digit, so this entry has no bad character; it is one character over
    // the limit.
    const std::string tooLong(peerId::maxTextLength + 1, 'z');
    for (std::string_view bad : std::vector<std::string_view>{
             "",
             "Qm",
             "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",    // one character short
             "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5NN",  // one character more
             "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx50",   // '0' is not base58
             "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S",
             "xafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",  // unknown multibase
             "bafybeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",  // dag-pb codec, not libp2p-key
             "YyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",                 // neither form
             std::string_view(tooLong),
         }) {
        SCOPED_TRACE(bad);
        auto r = peerId::fromString(bad);
        ASSERT_FALSE(r);
        // Callers get a single error for bad characters, wrong lengths and wrong codecs alike, so
        // they cannot tell these apart by the code.
        EXPECT_EQ(r.error(), cryptoErrc::invalidPeerId);
    }
}

TEST(PeerId, FromBytesAcceptsOnlyIdentityAndSha256) {
    struct {
        std::string name;
        std::vector<uint8_t> bytes;
        bool ok;
    } cases[] = {
        {"sha-256",
         [] {
             std::vector<uint8_t> v{0x12, 0x20};
             // resize keeps the two header bytes and appends ones up to 34 bytes, which makes a
             // 32-byte digest. The other cases are filled in the same way.
             v.resize(34, 1);
             return v;
         }(),
         true},
        {"identity 42",
         [] {
             std::vector<uint8_t> v{0x00, 42};
             v.resize(44, 1);
             return v;
         }(),
         true},
        {"identity 43",
         [] {
             std::vector<uint8_t> v{0x00, 43};
             // The length byte agrees with the 43 bytes that follow. The refusal comes from the
             // limit of 42 on embedded keys, since a longer key must appear as its hash.
             v.resize(45, 1);
             return v;
         }(),
         false},
        {"identity empty", {0x00, 0x00}, false},
        {"sha-1",
         [] {
             std::vector<uint8_t> v{0x11, 0x14};
             // A well-formed SHA-1 multihash (0x14 = 20 bytes of digest), refused for its code
             // alone.
             v.resize(22, 1);
             return v;
         }(),
         false},
        {"sha-256 short",
         [] {
             std::vector<uint8_t> v{0x12, 0x1f};
             // 0x1f announces 31 bytes and 31 follow, so the multihash is consistent, but a
             // SHA-256 digest has 32.
             v.resize(33, 1);
             return v;
         }(),
         false},
        {"trailing",
         [] {
             std::vector<uint8_t> v{0x12, 0x20};
             // 33 bytes follow a stated length of 32, leaving one over.
             v.resize(35, 1);
             return v;
         }(),
         false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = peerId::fromBytes(c.bytes);
        EXPECT_EQ(bool(r), c.ok);
        if (r) {
            EXPECT_EQ(r->bytes(), c.bytes);
            // The bytes need not hold a real key: an ID filled with ones must still come back from
            // its text unchanged.
            auto back = peerId::fromString(r->toString());
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, *r);
        }
    }
}

TEST(PeerId, ComparesAndHashesByBytes) {
    auto a = peerId::fromString("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N").value();
    auto b = peerId::fromString("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA").value();
    auto a2 = peerId::fromString("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe").value();
    EXPECT_EQ(a, a2);
    EXPECT_NE(a, b);
    EXPECT_TRUE(b < a);  // 0x00 (identity) sorts before 0x12 (sha-256)
    // A default-constructed ID is the empty value. fromBytes refuses empty input, so parsing does
    // not produce it.
    EXPECT_TRUE(peerId().empty());
    EXPECT_NE(peerId(), a);
    // a and a2 come from different texts but are equal, so three insertions leave two entries.
    std::unordered_set<peerId> set{a, b, a2};
    EXPECT_EQ(set.size(), 2u);
    // unordered_set relies on this: equal keys with different hashes could both be stored.
    EXPECT_EQ(std::hash<peerId>{}(a), std::hash<peerId>{}(a2));
}

}  // namespace
}  // namespace p2p
