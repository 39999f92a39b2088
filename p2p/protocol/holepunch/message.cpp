#include "p2p/protocol/holepunch/message.hpp"

#include "p2p/encoding/varint.hpp"
#include "p2p/protocol/holepunch/holepunch_pb.hpp"

namespace p2p::holepunch {

namespace {

// Bytes a repeated bytes field of `size` adds: its tag, its length varint, the bytes.
size_t fieldSize(size_t size) {
    std::vector<uint8_t> length;
    appendVarint(length, size);
    return 1 + length.size() + size;
}

}  // namespace

std::vector<uint8_t> encodeMessage(const holePunchMessage& message) {
    pb::HolePunch m;
    m.set_type(static_cast<pb::HolePunch_Type>(message.type));
    size_t size = m.ByteSizeLong();
    for (const auto& address : message.obsAddrs) {
        size_t grown = size + fieldSize(address.bytes().size());
        if (grown > maxMessageSize) continue;
        m.add_obsaddrs(address.bytes().data(), address.bytes().size());
        size = grown;
    }
    std::vector<uint8_t> out(m.ByteSizeLong());
    m.SerializeToArray(out.data(), static_cast<int>(out.size()));
    return out;
}

std::vector<uint8_t> encodeFrame(const holePunchMessage& message) {
    auto body = encodeMessage(message);
    std::vector<uint8_t> out;
    out.reserve(body.size() + 2);
    appendVarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

result<holePunchMessage> decodeMessage(std::span<const uint8_t> body) {
    pb::HolePunch m;
    // The partial parse does not check `required` fields itself (the full one would, and log
    // to standard error about it): a body without a type, or with a value the enum does not
    // know (kept aside as an unknown field), has no type here.
    if (!m.ParsePartialFromArray(body.data(), static_cast<int>(body.size())) || !m.has_type())
        return make_error_code(errc::malformedMessage);
    holePunchMessage out;
    out.type = static_cast<messageType>(m.type());
    for (const auto& raw : m.obsaddrs()) {
        auto bytes = std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
        if (auto address = multiaddr::fromBytes(bytes); address && !address->empty())
            out.obsAddrs.push_back(std::move(*address));
    }
    return out;
}

awaitable<std::tuple<error_code, holePunchMessage>> asyncReadMessage(byteStream& stream) {
    // The prefix a byte at a time: whatever follows the frame is not ours to read.
    std::vector<uint8_t> prefix;
    decodedVarint length;
    while (true) {
        uint8_t byte = 0;
        auto ec = co_await asyncReadExact(stream, asio::buffer(&byte, 1));
        if (ec) co_return std::tuple{ec, holePunchMessage{}};
        prefix.push_back(byte);
        auto status = decodeVarint(prefix, length);
        if (status == varintStatus::ok) break;
        if (status == varintStatus::malformed)
            co_return std::tuple{make_error_code(errc::malformedMessage), holePunchMessage{}};
    }
    if (length.value > maxMessageSize)
        co_return std::tuple{make_error_code(errc::messageTooLarge), holePunchMessage{}};
    std::vector<uint8_t> body(length.value);
    if (!body.empty()) {
        auto ec = co_await asyncReadExact(stream, asio::buffer(body));
        if (ec) co_return std::tuple{ec, holePunchMessage{}};
    }
    auto decoded = decodeMessage(body);
    if (!decoded) co_return std::tuple{decoded.error(), holePunchMessage{}};
    co_return std::tuple{error_code{}, std::move(*decoded)};
}

awaitable<error_code> asyncWriteMessage(byteStream& stream, holePunchMessage message) {
    auto frame = encodeFrame(message);
    co_return co_await stream.asyncWrite(asio::buffer(frame));
}

}  // namespace p2p::holepunch
