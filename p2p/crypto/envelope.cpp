/*
 * Signs a payload together with its domain and type, and checks such signatures on encoded
 * envelopes. Sealing and opening build the signed bytes through the same function, so they agree
 * on the layout. The domain goes into those bytes but not into the envelope, so whoever opens it
 * has to supply the one it was sealed for. Serialising an envelope gives the message that opening
 * parses.
 */
#include "p2p/crypto/envelope.hpp"

#include "p2p/encoding/varint.hpp"

#if __has_include("p2p/crypto/envelope.pb.h")
#include "p2p/crypto/envelope.pb.h"
#else
#include "crypto/envelope.pb.h"
#endif

#include <algorithm>
#include <string>

namespace p2p {

namespace {

class category : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "p2p.envelope"; }
    std::string message(int ev) const override {
        switch (static_cast<envelopeErrc>(ev)) {
            case envelopeErrc::malformedEnvelope:
                return "malformed signed envelope";
            case envelopeErrc::invalidSignature:
                return "signed envelope: invalid signature";
            case envelopeErrc::wrongPayloadType:
                return "signed envelope: unexpected payload type";
        }
        // Reached by a code whose number is outside the enum.
        return "unknown signed envelope error";
    }
};

std::vector<uint8_t> toBytes(const std::string& s) {
    return {s.begin(), s.end()};
}

}  // namespace

// This category has no id of its own, so codes compare it by address and have to refer to one
// shared instance.
const boost::system::error_category& envelopeCategory() {
    static const category instance;
    return instance;
}

// The length before each part keeps bytes from moving between neighbours: domain "ab" with type
// "c" starts 2 a b 1 c, while domain "a" with type "bc" starts 1 a 2 b c, so the two never share a
// signature.
std::vector<uint8_t> envelope::signedBytes(std::string_view domain, std::span<const uint8_t> payloadType,
                                           std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(domain.size() + payloadType.size() + payload.size() + 3 * maxVarintLength);
    appendVarint(out, domain.size());
    out.insert(out.end(), domain.begin(), domain.end());
    appendVarint(out, payloadType.size());
    out.insert(out.end(), payloadType.begin(), payloadType.end());
    appendVarint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

boost::system::result<envelope> envelope::seal(const privateKey& key, std::string_view domain,
                                               std::span<const uint8_t> payloadType,
                                               std::span<const uint8_t> payload) {
    auto signature = key.sign(signedBytes(domain, payloadType, payload));
    if (!signature) return signature.error();
    return envelope(key.publicKey(), {payloadType.begin(), payloadType.end()},
                    {payload.begin(), payload.end()}, std::move(*signature));
}

boost::system::result<envelope> envelope::open(std::span<const uint8_t> bytes, std::string_view domain,
                                               std::span<const uint8_t> payloadType) {
    // The upper bound also keeps the size within the int that ParseFromArray takes.
    if (bytes.empty() || bytes.size() > maxEncodedLength) return envelopeErrc::malformedEnvelope;
    pb::Envelope message;
    if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return envelopeErrc::malformedEnvelope;
    // An empty payload type or payload is legal (proto3 leaves such fields out); the key and
    // the signature are not optional.
    if (!message.has_public_key() || !message.has_signature()) return envelopeErrc::malformedEnvelope;
    const auto& keyBytes = message.public_key();
    auto key =
        publicKey::fromBytes(std::span(reinterpret_cast<const uint8_t*>(keyBytes.data()), keyBytes.size()));
    if (!key) return key.error();
    auto type = toBytes(message.payload_type());
    auto payload = toBytes(message.payload());
    auto signature = toBytes(message.signature());
    // Checked over the type found in the envelope, not the one asked for, so a properly signed
    // envelope of another type passes here and is reported as wrongPayloadType below instead of
    // invalidSignature.
    if (!key->verify(signedBytes(domain, type, payload), signature)) return envelopeErrc::invalidSignature;
    // With both end iterators given, std::equal also compares the lengths, so a type that is a
    // mere prefix of the other does not match.
    if (!std::equal(type.begin(), type.end(), payloadType.begin(), payloadType.end()))
        return envelopeErrc::wrongPayloadType;
    return envelope(std::move(*key), std::move(type), std::move(payload), std::move(signature));
}

std::vector<uint8_t> envelope::bytes() const {
    pb::Envelope message;
    auto keyBytes = key_.bytes();
    message.set_public_key(keyBytes.data(), keyBytes.size());
    message.set_payload_type(payloadType_.data(), payloadType_.size());
    message.set_payload(payload_.data(), payload_.size());
    message.set_signature(signature_.data(), signature_.size());
    auto text = message.SerializeAsString();
    return {text.begin(), text.end()};
}

}  // namespace p2p
