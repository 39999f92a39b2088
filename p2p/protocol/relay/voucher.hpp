#pragma once
// Reservation vouchers: a relay's signed statement that it serves a peer until a time
// (circuit-v2 spec, "Reservation Vouchers"). The voucher is a signed envelope (RFC 0002)
// with domain "libp2p-relay-rsvp" and payload type 0x0302, the multicodec code written as
// its two big-endian bytes, as go-libp2p and js-libp2p write and check it.

#include "p2p/crypto/private_key.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace p2p::relay {

inline constexpr std::string_view voucherDomain = "libp2p-relay-rsvp";
inline constexpr std::array<uint8_t, 2> voucherPayloadType{0x03, 0x02};

struct reservationVoucher {
    peerId relay;
    peerId peer;
    uint64_t expiration = 0;  // Unix time, seconds

    friend bool operator==(const reservationVoucher&, const reservationVoucher&) = default;
};

// The payload in canonical form: fields 1, 2, 3 in order, nothing else.
std::vector<uint8_t> encodeVoucher(const reservationVoucher& voucher);
// errc::invalidVoucher when a field is missing or a peer ID does not decode.
boost::system::result<reservationVoucher> decodeVoucher(std::span<const uint8_t> payload);

// The envelope bytes of `voucher`, signed with the relay's key.
boost::system::result<std::vector<uint8_t>> sealVoucher(const privateKey& relayKey,
                                                        const reservationVoucher& voucher);
// Opens and checks a voucher envelope: a valid signature, and the signer is the relay the
// voucher names. Errors: the envelope's errors, or errc::invalidVoucher.
boost::system::result<reservationVoucher> openVoucher(std::span<const uint8_t> envelopeBytes);

}  // namespace p2p::relay
