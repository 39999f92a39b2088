/*
 * Converts a reservation voucher to protobuf bytes and wraps them in a signed envelope, then
 * reverses both steps. Sealing runs encodeVoucher and hands the payload to the envelope together
 * with the voucher domain and payload type, and opening passes the same two constants. Data from
 * the wire goes through openVoucher, because decodeVoucher alone checks structure and not who
 * signed.
 */
#include "p2p/protocol/relay/voucher.hpp"

#include "p2p/crypto/envelope.hpp"
#include "p2p/protocol/relay/errors.hpp"

#if __has_include("p2p/protocol/relay/circuit.pb.h")
#include "p2p/protocol/relay/circuit.pb.h"
#else
#include "protocol/relay/circuit.pb.h"
#endif

namespace p2p::relay {

namespace {
std::span<const uint8_t> asBytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

std::vector<uint8_t> encodeVoucher(const reservationVoucher& voucher) {
    pb::ReservationVoucher m;
    // Setting a field marks it present even when its value is zero, so an expiration of 0 still
    // passes the has_expiration check in decodeVoucher.
    m.set_relay(voucher.relay.bytes().data(), voucher.relay.bytes().size());
    m.set_peer(voucher.peer.bytes().data(), voucher.peer.bytes().size());
    m.set_expiration(voucher.expiration);
    auto text = m.SerializeAsString();
    return {text.begin(), text.end()};
}

boost::system::result<reservationVoucher> decodeVoucher(std::span<const uint8_t> payload) {
    pb::ReservationVoucher m;
    // Presence is tested separately because parsing succeeds on absent fields, which would
    // otherwise read as empty IDs or an expiration of 0.
    if (!m.ParseFromArray(payload.data(), static_cast<int>(payload.size())) || !m.has_relay() ||
        !m.has_peer() || !m.has_expiration())
        return make_error_code(errc::invalidVoucher);
    auto relay = peerId::fromBytes(asBytes(m.relay()));
    auto peer = peerId::fromBytes(asBytes(m.peer()));
    if (!relay || !peer) return make_error_code(errc::invalidVoucher);
    return reservationVoucher{std::move(*relay), std::move(*peer), m.expiration()};
}

boost::system::result<std::vector<uint8_t>> sealVoucher(const privateKey& relayKey,
                                                        const reservationVoucher& voucher) {
    auto sealed = envelope::seal(relayKey, voucherDomain, voucherPayloadType, encodeVoucher(voucher));
    if (!sealed) return sealed.error();
    return sealed->bytes();
}

boost::system::result<reservationVoucher> openVoucher(std::span<const uint8_t> envelopeBytes) {
    // The envelope is opened before its payload is parsed, so a failure here returns the
    // envelope's own error and decodeVoucher never sees the bytes.
    auto opened = envelope::open(envelopeBytes, voucherDomain, voucherPayloadType);
    if (!opened) return opened.error();
    auto voucher = decodeVoucher(opened->payload());
    if (!voucher) return voucher.error();
    // A voucher only means something when the relay it names signed it.
    if (opened->signer() != voucher->relay) return make_error_code(errc::invalidVoucher);
    return voucher;
}

}  // namespace p2p::relay
