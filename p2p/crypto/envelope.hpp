#pragma once
// Signed envelopes (libp2p RFC 0002): a payload, its type, and a signature by a key that
// travels with it, so that anyone can check who vouched for the payload. Signatures are
// domain-separated: the signed bytes are
//   varint(len(domain)) domain varint(len(payloadType)) payloadType varint(len(payload)) payload
// so a signature made for one purpose never verifies for another.
//
// Immutable value; safe to share between threads as const.

#include "p2p/crypto/private_key.hpp"
#include "p2p/crypto/public_key.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace p2p {

enum class envelopeErrc {
    malformedEnvelope = 1,  // not an Envelope message, a field missing, or over maxEncodedLength
    invalidSignature,       // the signature does not verify for the key, domain and contents
    wrongPayloadType,       // a valid envelope, but not of the payload type asked for
};

const boost::system::error_category& envelopeCategory();

inline boost::system::error_code make_error_code(envelopeErrc e) {
    return {static_cast<int>(e), envelopeCategory()};
}

}  // namespace p2p

template <>
struct boost::system::is_error_code_enum<p2p::envelopeErrc> : std::true_type {};

namespace p2p {

class envelope {
public:
    // Envelopes larger than this are refused before parsing: the records they carry (peer
    // records, relay vouchers) are a few hundred bytes.
    static constexpr size_t maxEncodedLength = 64 * 1024;

    // Signs `payload` of `payloadType` for `domain` with `key`.
    static boost::system::result<envelope> seal(const privateKey& key, std::string_view domain,
                                                std::span<const uint8_t> payloadType,
                                                std::span<const uint8_t> payload);

    // Decodes an envelope and checks its signature for `domain`, and that its payload type
    // is `payloadType`. Errors: envelopeErrc, or the key decoder's cryptoErrc.
    static boost::system::result<envelope> open(std::span<const uint8_t> bytes, std::string_view domain,
                                                std::span<const uint8_t> payloadType);

    // The bytes that the signature covers (see the top of this file).
    static std::vector<uint8_t> signedBytes(std::string_view domain, std::span<const uint8_t> payloadType,
                                            std::span<const uint8_t> payload);

    const publicKey& key() const { return key_; }
    peerId signer() const { return key_.toPeerId(); }
    const std::vector<uint8_t>& payloadType() const { return payloadType_; }
    const std::vector<uint8_t>& payload() const { return payload_; }
    const std::vector<uint8_t>& signature() const { return signature_; }

    // The serialised Envelope message: fields 1, 2, 3, 5 in order.
    std::vector<uint8_t> bytes() const;

private:
    envelope(publicKey key, std::vector<uint8_t> payloadType, std::vector<uint8_t> payload,
             std::vector<uint8_t> signature)
        : key_(std::move(key)),
          payloadType_(std::move(payloadType)),
          payload_(std::move(payload)),
          signature_(std::move(signature)) {}

    publicKey key_;
    std::vector<uint8_t> payloadType_;
    std::vector<uint8_t> payload_;
    std::vector<uint8_t> signature_;
};

}  // namespace p2p
