/*
 * Converts peer IDs between multihash bytes, two text forms and public keys. Both text forms are
 * reduced to multihash bytes and handed to fromBytes, so one check decides which parsed IDs are
 * accepted. IDs derived from a key are built directly, without that check.
 */
#include "p2p/crypto/peer_id.hpp"

#include "p2p/crypto/errors.hpp"
#include "p2p/crypto/public_key.hpp"
#include "p2p/encoding/base58.hpp"
#include "p2p/encoding/multibase.hpp"
#include "p2p/encoding/multihash.hpp"
#include "p2p/encoding/varint.hpp"

#include <openssl/evp.h>

#include <array>

namespace p2p {

namespace {
constexpr uint64_t cidVersion1 = 0x01;
constexpr uint64_t libp2pKeyCodec = 0x72;
}  // namespace

boost::system::result<peerId> peerId::fromBytes(std::span<const uint8_t> bytes) {
    auto mh = decodeMultihash(bytes);
    if (!mh) return cryptoErrc::invalidPeerId;
    // An identity digest must hold 1 to 42 bytes. The upper bound matches fromSerializedPublicKey,
    // so a longer key cannot also appear in embedded form and give one key two IDs.
    bool ok =
        (mh->code == identityMultihash && !mh->digest.empty() && mh->digest.size() <= maxInlineKeyLength) ||
        mh->code == sha256Multihash;  // decodeMultihash checked the digest length
    if (!ok) return cryptoErrc::invalidPeerId;
    return peerId(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

boost::system::result<peerId> peerId::fromString(std::string_view text) {
    if (text.empty() || text.size() > maxTextLength) return cryptoErrc::invalidPeerId;
    // Base58 writes a leading zero byte as '1', and an identity multihash starts with 0x00. A
    // SHA-256 multihash starts with 0x12 0x20, which comes out as "Qm". This form has no multibase
    // prefix, so it must be recognised first.
    if (text[0] == '1' || text.starts_with("Qm")) {
        auto bytes = decodeBase58(text);
        if (!bytes) return cryptoErrc::invalidPeerId;
        return fromBytes(*bytes);
    }
    auto cid = multibaseDecode(text);
    if (!cid) return cryptoErrc::invalidPeerId;
    std::span<const uint8_t> rest(*cid);
    auto version = readVarint(rest);
    if (!version || version->value != cidVersion1) return cryptoErrc::invalidPeerId;
    // Version 0x01 and codec 0x72 take one varint byte each, so the multihash starts at offset 2
    // of the decoded CID.
    rest = rest.subspan(version->length);
    auto codec = readVarint(rest);
    if (!codec || codec->value != libp2pKeyCodec) return cryptoErrc::invalidPeerId;
    return fromBytes(rest.subspan(codec->length));
}

peerId peerId::fromSerializedPublicKey(std::span<const uint8_t> serialized) {
    // A serialised Ed25519 key is 4 + 32 = 36 bytes and is embedded; a 2048-bit RSA key is far
    // over 42 and is hashed.
    if (serialized.size() <= maxInlineKeyLength)
        return peerId(encodeMultihash(identityMultihash, serialized));
    std::array<uint8_t, sha256DigestLength> digest{};
    // EVP_Digest with SHA-256 cannot fail short of memory exhaustion.
    EVP_Digest(serialized.data(), serialized.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return peerId(encodeMultihash(sha256Multihash, digest));
}

peerId peerId::fromPublicKey(const publicKey& key) {
    return fromSerializedPublicKey(key.bytes());
}

std::string peerId::toString() const {
    return encodeBase58(bytes_);
}

std::string peerId::toCidString() const {
    std::vector<uint8_t> cid;
    appendVarint(cid, cidVersion1);
    appendVarint(cid, libp2pKeyCodec);
    cid.insert(cid.end(), bytes_.begin(), bytes_.end());
    return multibaseEncode(multibase::base32, cid);
}

std::span<const uint8_t> peerId::inlinePublicKey() const {
    if (bytes_.empty()) return {};
    auto mh = decodeMultihash(bytes_);
    if (!mh || mh->code != identityMultihash) return {};
    return mh->digest;
}

}  // namespace p2p

size_t std::hash<p2p::peerId>::operator()(const p2p::peerId& id) const noexcept {
    const auto& b = id.bytes();
    // The explicit length matters: identity multihashes begin with a zero byte, where a C string
    // would end.
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
