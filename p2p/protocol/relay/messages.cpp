/*
 * Turns relay messages into length-prefixed protobuf frames and back. Encoding goes from the plain
 * struct through a generated pb message to bytes, and frame puts the varint length in front.
 * Reading runs the other way, from asyncReadFrame through the decoders. Optional fields are copied
 * only when present, so an absent value stays distinct from 0. Size is bounded on the receiving
 * side, before a body is allocated and again before it is parsed.
 */
#include "p2p/protocol/relay/messages.hpp"

#include "p2p/encoding/varint.hpp"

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

void toProto(const peerInfo& in, pb::Peer& out) {
    out.set_id(in.id.bytes().data(), in.id.bytes().size());
    for (const auto& a : in.addrs) out.add_addrs(a.bytes().data(), a.bytes().size());
}

void toProto(const limit& in, pb::Limit& out) {
    if (in.duration) out.set_duration(*in.duration);
    if (in.data) out.set_data(*in.data);
}

std::vector<multiaddr> fromProto(const google::protobuf::RepeatedPtrField<std::string>& addrs) {
    std::vector<multiaddr> out;
    for (const auto& a : addrs)
        if (auto parsed = multiaddr::fromBytes(asBytes(a))) out.push_back(std::move(*parsed));
    return out;
}

std::optional<peerInfo> fromProto(const pb::Peer& in) {
    // An empty result means the peer has no usable ID; the decoders turn that into
    // malformedMessage for the whole message.
    if (!in.has_id()) return std::nullopt;
    auto id = peerId::fromBytes(asBytes(in.id()));
    if (!id) return std::nullopt;
    return peerInfo{std::move(*id), fromProto(in.addrs())};
}

limit fromProto(const pb::Limit& in) {
    limit out;
    if (in.has_duration()) out.duration = in.duration();
    if (in.has_data()) out.data = in.data();
    return out;
}

template <class Message>
std::vector<uint8_t> serialize(const Message& m) {
    auto text = m.SerializeAsString();
    return {text.begin(), text.end()};
}

std::vector<uint8_t> frame(std::vector<uint8_t> body) {
    std::vector<uint8_t> out;
    // A 300-byte body gets the two-byte prefix AC 02, so the frame is 302 bytes. The prefix counts
    // the body only, and no size limit is applied here.
    appendVarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

template <class Message>
bool parse(Message& m, std::span<const uint8_t> body) {
    // The size test comes first and also makes the cast to int lossless, as maxMessageSize is far
    // below the int range.
    return body.size() <= maxMessageSize && m.ParseFromArray(body.data(), static_cast<int>(body.size()));
}

}  // namespace

error_code statusError(status s) {
    switch (s) {
        case status::ok:
            return {};
        case status::reservationRefused:
            return errc::reservationRefused;
        case status::resourceLimitExceeded:
            return errc::resourceLimitExceeded;
        case status::permissionDenied:
            return errc::permissionDenied;
        case status::connectionFailed:
            return errc::connectionFailed;
        case status::noReservation:
            return errc::noReservation;
        case status::malformedMessage:
            // Here the remote complains about our message, so the code differs from
            // errc::malformedMessage, which means that we could not read theirs. unexpectedRequest
            // follows the same split.
            return errc::malformedRequest;
        case status::unexpectedMessage:
            return errc::unexpectedRequest;
        case status::unused:
            break;
    }
    // Reached by unused and by any number without a case, so a status outside the enum does not
    // count as success.
    return errc::unknownStatus;
}

std::vector<uint8_t> encodeMessage(const hopMessage& message) {
    pb::HopMessage m;
    // The casts between our enums and the protobuf ones copy the number unchanged, so both must
    // keep the same values.
    m.set_type(static_cast<pb::HopMessage_Type>(message.type));
    if (message.peer) toProto(*message.peer, *m.mutable_peer());
    if (message.reservation) {
        auto& r = *m.mutable_reservation();
        r.set_expire(message.reservation->expire);
        for (const auto& a : message.reservation->addrs) r.add_addrs(a.bytes().data(), a.bytes().size());
        if (message.reservation->voucher)
            r.set_voucher(message.reservation->voucher->data(), message.reservation->voucher->size());
    }
    if (message.limit) toProto(*message.limit, *m.mutable_limit());
    if (message.status) m.set_status(static_cast<pb::Status>(*message.status));
    return serialize(m);
}

std::vector<uint8_t> encodeMessage(const stopMessage& message) {
    pb::StopMessage m;
    m.set_type(static_cast<pb::StopMessage_Type>(message.type));
    if (message.peer) toProto(*message.peer, *m.mutable_peer());
    if (message.limit) toProto(*message.limit, *m.mutable_limit());
    if (message.status) m.set_status(static_cast<pb::Status>(*message.status));
    return serialize(m);
}

std::vector<uint8_t> encodeFrame(const hopMessage& message) {
    return frame(encodeMessage(message));
}

std::vector<uint8_t> encodeFrame(const stopMessage& message) {
    return frame(encodeMessage(message));
}

result<hopMessage> decodeHopMessage(std::span<const uint8_t> body) {
    pb::HopMessage m;
    // The type must be present because hopMessage starts out as reserve: without this test a body
    // lacking a type, even an empty one, could be taken for a RESERVE request.
    if (!parse(m, body) || !m.has_type()) return errc::malformedMessage;
    hopMessage out;
    out.type = static_cast<hopType>(m.type());
    if (m.has_peer()) {
        out.peer = fromProto(m.peer());
        if (!out.peer) return errc::malformedMessage;
    }
    if (m.has_reservation()) {
        const auto& r = m.reservation();
        reservationInfo info;
        info.expire = r.expire();
        info.addrs = fromProto(r.addrs());
        if (r.has_voucher()) {
            auto v = asBytes(r.voucher());
            info.voucher.emplace(v.begin(), v.end());
        }
        out.reservation = std::move(info);
    }
    if (m.has_limit()) out.limit = fromProto(m.limit());
    if (m.has_status()) out.status = static_cast<status>(m.status());
    return out;
}

result<stopMessage> decodeStopMessage(std::span<const uint8_t> body) {
    pb::StopMessage m;
    if (!parse(m, body) || !m.has_type()) return errc::malformedMessage;
    stopMessage out;
    out.type = static_cast<stopType>(m.type());
    if (m.has_peer()) {
        out.peer = fromProto(m.peer());
        if (!out.peer) return errc::malformedMessage;
    }
    if (m.has_limit()) out.limit = fromProto(m.limit());
    if (m.has_status()) out.status = static_cast<status>(m.status());
    return out;
}

awaitable<std::tuple<error_code, std::vector<uint8_t>>> asyncReadFrame(byteStream& stream) {
    // The prefix is read a byte at a time: a read of more could take bytes that follow the
    // message, and those belong to whoever uses the stream next.
    uint8_t prefix[maxVarintLength];
    size_t have = 0;
    decodedVarint length;
    while (true) {
        auto ec = co_await asyncReadExact(stream, asio::buffer(prefix + have, 1));
        if (ec) co_return std::tuple{ec, std::vector<uint8_t>()};
        ++have;
        // Decoding is retried after each byte. For a length of 300 the first byte, AC, is
        // incomplete; the second, 02, completes it and ends the loop.
        auto st = decodeVarint(std::span<const uint8_t>(prefix, have), length);
        if (st == varintStatus::ok) break;
        // A prefix that fills the buffer without ending is refused, which also keeps the next read
        // inside the array.
        if (st == varintStatus::malformed || have == sizeof prefix)
            co_return std::tuple{error_code(errc::malformedMessage), std::vector<uint8_t>()};
    }
    // Checked before the allocation, so a huge prefix costs no memory: 4096 passes, 4097 does not.
    // The refused body stays unread, so the stream is no longer at the start of a frame.
    if (length.value > maxMessageSize)
        co_return std::tuple{error_code(errc::messageTooLarge), std::vector<uint8_t>()};
    std::vector<uint8_t> body(length.value);
    // A length of 0 is a valid frame with an empty body; the decoders then reject it for its
    // missing type.
    if (!body.empty()) {
        auto ec = co_await asyncReadExact(stream, asio::buffer(body));
        if (ec) co_return std::tuple{ec, std::vector<uint8_t>()};
    }
    co_return std::tuple{error_code{}, std::move(body)};
}

awaitable<std::tuple<error_code, hopMessage>> asyncReadHopMessage(byteStream& stream) {
    auto [ec, body] = co_await asyncReadFrame(stream);
    // The message beside an error is only a default one, which looks like a RESERVE, so callers
    // must test the error first.
    if (ec) co_return std::tuple{ec, hopMessage{}};
    auto decoded = decodeHopMessage(body);
    if (!decoded) co_return std::tuple{decoded.error(), hopMessage{}};
    co_return std::tuple{error_code{}, std::move(*decoded)};
}

awaitable<std::tuple<error_code, stopMessage>> asyncReadStopMessage(byteStream& stream) {
    auto [ec, body] = co_await asyncReadFrame(stream);
    if (ec) co_return std::tuple{ec, stopMessage{}};
    auto decoded = decodeStopMessage(body);
    if (!decoded) co_return std::tuple{decoded.error(), stopMessage{}};
    co_return std::tuple{error_code{}, std::move(*decoded)};
}

awaitable<void> asyncFinishStream(std::shared_ptr<byteStream> stream) {
    if (co_await stream->asyncCloseWrite()) {
        stream->close();
        co_return;
    }
    uint8_t buffer[256];
    size_t drained = 0;
    while (true) {
        auto [ec, n] = co_await stream->asyncReadSome(asio::buffer(buffer));
        // The bytes are discarded and only counted. With full 256-byte reads, 16 of them make 4096
        // and the loop goes on; the 17th makes 4352 and the stream is closed.
        drained += n;
        if (ec == asio::error::eof) co_return;
        if (ec || drained > maxMessageSize) break;
    }
    stream->close();
}

}  // namespace p2p::relay
