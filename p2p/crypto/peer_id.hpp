#pragma once
// A libp2p peer ID: the multihash of a peer's serialised public key
// (https://github.com/libp2p/specs/blob/master/peer-ids/peer-ids.md). Short keys (at most 42
// serialised bytes, e.g. Ed25519) are embedded with the identity multihash; longer ones are
// hashed with SHA-256. Only those two forms are accepted. Values are immutable and cheap to
// compare and hash; thread-safe like any const value.

#include <boost/system/result.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

class publicKey;

class peerId {
public:
    // Serialised public keys up to this size are embedded rather than hashed.
    static constexpr size_t maxInlineKeyLength = 42;
    // The longest text fromString looks at: a base32 CID of the longest ID is 77 characters.
    static constexpr size_t maxTextLength = 128;

    // An empty ID that equals no real peer; only for default-constructed members.
    peerId() = default;

    // Accepts the legacy form (base58btc multihash, "Qm..." or "1...") and the CIDv1 form
    // (a multibase text of version 1, codec libp2p-key 0x72, then the multihash).
    static boost::system::result<peerId> fromString(std::string_view text);
    // The multihash bytes.
    static boost::system::result<peerId> fromBytes(std::span<const uint8_t> bytes);
    // The ID of a public key in its libp2p protobuf serialisation.
    static peerId fromSerializedPublicKey(std::span<const uint8_t> serialized);
    static peerId fromPublicKey(const publicKey& key);

    // The legacy base58btc text, the form libp2p prints.
    std::string toString() const;
    // The CIDv1 text in base32 ("bafz...").
    std::string toCidString() const;
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    bool empty() const { return bytes_.empty(); }

    // The serialised public key embedded in an identity-hashed ID, or empty.
    std::span<const uint8_t> inlinePublicKey() const;

    friend bool operator==(const peerId&, const peerId&) = default;
    friend std::strong_ordering operator<=>(const peerId& a, const peerId& b) {
        return a.bytes_ <=> b.bytes_;
    }

private:
    explicit peerId(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::vector<uint8_t> bytes_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::peerId> {
    size_t operator()(const p2p::peerId& id) const noexcept;
};
