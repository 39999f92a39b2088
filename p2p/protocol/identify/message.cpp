/*
 * Turns identify information into protobuf bytes and back, and cuts a byte stream into
 * length-prefixed messages. Writing goes from identifyInfo through the protobuf message to a
 * frame. Reading goes the other way: the reader collects bytes across calls to feed, merges each
 * whole message into one protobuf object, and converts that to identifyInfo only in finish. Single
 * messages and streams share the same conversion, so both drop unusable addresses alike. The key
 * check is a separate step that callers run on the decoded result.
 */
#include "p2p/protocol/identify/message.hpp"

#include "p2p/crypto/public_key.hpp"
#include "p2p/encoding/varint.hpp"
#include "p2p/protocol/identify/identify_pb.hpp"

namespace p2p::identify {

namespace {

class categoryImpl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "identify"; }
    std::string message(int ev) const override {
        switch (static_cast<errc>(ev)) {
            case errc::messageTooLarge:
                return "identify message too large";
            case errc::malformedMessage:
                return "malformed identify message";
            case errc::truncatedMessage:
                return "identify stream ended inside a message";
            case errc::emptyStream:
                return "identify stream ended without a message";
            case errc::tooManyMessages:
                return "too many identify messages on one stream";
            case errc::publicKeyMismatch:
                return "identify public key does not match the peer";
            case errc::malformedPublicKey:
                return "identify public key does not decode";
        }
        // Reached by a value that names no errc; an int can hold any number, so the switch alone
        // does not cover every case.
        return "identify error";
    }
};

std::vector<uint8_t> toBytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// Copies by presence, not by content: a string field that was sent empty becomes an engaged
// optional, while one that was not sent stays nullopt.
identifyInfo fromProto(const pb::Identify& m) {
    identifyInfo info;
    if (m.has_protocolversion()) info.protocolVersion = m.protocolversion();
    if (m.has_agentversion()) info.agentVersion = m.agentversion();
    if (m.has_publickey()) info.publicKey = toBytes(m.publickey());
    for (const auto& raw : m.listenaddrs()) {
        auto bytes = std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
        // An address that fails to parse, or parses to nothing, is skipped alone; the rest of the
        // message still counts.
        if (auto address = multiaddr::fromBytes(bytes); address && !address->empty())
            info.listenAddrs.push_back(std::move(*address));
    }
    if (m.has_observedaddr()) {
        const auto& raw = m.observedaddr();
        auto bytes = std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
        if (auto address = multiaddr::fromBytes(bytes); address && !address->empty())
            info.observedAddr = std::move(*address);
    }
    info.protocols.assign(m.protocols().begin(), m.protocols().end());
    if (m.has_signedpeerrecord()) info.signedPeerRecord = toBytes(m.signedpeerrecord());
    return info;
}

}  // namespace

const boost::system::error_category& category() {
    // One shared instance: error codes compare equal only if their categories do, which for a
    // category without an id means being the same object.
    static const categoryImpl instance;
    return instance;
}

std::vector<uint8_t> encodeMessage(const identifyInfo& info) {
    pb::Identify m;
    if (info.protocolVersion) m.set_protocolversion(*info.protocolVersion);
    if (info.agentVersion) m.set_agentversion(*info.agentVersion);
    if (info.publicKey) m.set_publickey(info.publicKey->data(), info.publicKey->size());
    for (const auto& address : info.listenAddrs)
        m.add_listenaddrs(address.bytes().data(), address.bytes().size());
    if (info.observedAddr)
        m.set_observedaddr(info.observedAddr->bytes().data(), info.observedAddr->bytes().size());
    for (const auto& protocol : info.protocols) m.add_protocols(protocol);
    if (info.signedPeerRecord)
        m.set_signedpeerrecord(info.signedPeerRecord->data(), info.signedPeerRecord->size());
    // The size must be taken after the last field is set, because SerializeToArray writes into
    // exactly this buffer and cannot grow it.
    std::vector<uint8_t> out(m.ByteSizeLong());
    m.SerializeToArray(out.data(), static_cast<int>(out.size()));
    return out;
}

std::vector<uint8_t> encodeFrame(const identifyInfo& info) {
    auto body = encodeMessage(info);
    std::vector<uint8_t> out;
    // A body of 300 bytes gets the two-byte prefix AC 02, so the frame is 302 bytes long.
    appendVarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

result<identifyInfo> decodeMessage(std::span<const uint8_t> bytes) {
    // Checked before parsing, which also keeps the cast to int below in range.
    if (bytes.size() > maxMessageSize) return make_error_code(errc::messageTooLarge);
    pb::Identify m;
    if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return make_error_code(errc::malformedMessage);
    return fromProto(m);
}

// Defined here so that the generated protobuf type stays out of the header.
struct messageReader::state {
    // Bytes received but not yet consumed: between successful feeds, at most the start of one
    // unfinished frame.
    std::vector<uint8_t> pending;
    pb::Identify merged;
    size_t messages = 0;
    // Set once by the first bad frame and never cleared; feed and finish both return it from then
    // on.
    error_code failed;
};

messageReader::messageReader() : state_(std::make_unique<state>()) {}
// Defaulted here rather than in the header because unique_ptr needs the complete state type to
// delete it.
messageReader::~messageReader() = default;
// A moved-from reader has a null state_, which feed and finish dereference; only assign to it or
// destroy it.
messageReader::messageReader(messageReader&&) noexcept = default;
messageReader& messageReader::operator=(messageReader&&) noexcept = default;

// Appends to what earlier calls left over, then takes out as many whole frames as there are. Frame
// boundaries need not match read boundaries: one call may finish several messages or none.
error_code messageReader::feed(std::span<const uint8_t> bytes) {
    auto& s = *state_;
    if (s.failed) return s.failed;
    s.pending.insert(s.pending.end(), bytes.begin(), bytes.end());
    size_t used = 0;
    while (used < s.pending.size()) {
        auto rest = std::span(s.pending).subspan(used);
        decodedVarint length;
        auto status = decodeVarint(rest, length);
        // The length prefix itself can be split between two reads; wait for its remaining bytes.
        if (status == varintStatus::incomplete) break;
        if (status == varintStatus::malformed) return s.failed = make_error_code(errc::malformedMessage);
        // Judged on the prefix alone, so an oversized message is refused without waiting for its
        // body.
        if (length.value > maxMessageSize) return s.failed = make_error_code(errc::messageTooLarge);
        // With a two-byte prefix announcing 300 and 200 bytes at hand, 198 < 300, so the whole
        // frame stays pending until more arrives.
        if (rest.size() - length.length < length.value) break;
        // Comes after the completeness test: a fifth message fails here once it is whole, while a
        // partial one is left for finish to report as truncated.
        if (s.messages == maxMessages) return s.failed = make_error_code(errc::tooManyMessages);
        pb::Identify part;
        auto body = rest.subspan(length.length, length.value);
        if (!part.ParseFromArray(body.data(), static_cast<int>(body.size())))
            return s.failed = make_error_code(errc::malformedMessage);
        s.merged.MergeFrom(part);
        ++s.messages;
        used += length.length + length.value;
    }
    // Erased once after the loop, since rest and body are views into pending and used is an offset
    // from its start.
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(used));
    return {};
}

result<identifyInfo> messageReader::finish() {
    auto& s = *state_;
    // Must come first: a failed feed returns without erasing pending, which would otherwise be
    // reported as a truncated message.
    if (s.failed) return s.failed;
    if (!s.pending.empty()) return make_error_code(errc::truncatedMessage);
    if (s.messages == 0) return make_error_code(errc::emptyStream);
    return fromProto(s.merged);
}

error_code checkPublicKey(const identifyInfo& info, const peerId& remote) {
    if (!info.publicKey) return {};
    auto key = publicKey::fromBytes(*info.publicKey);
    // Bytes that do not decode get their own error, apart from a valid key that yields a different
    // peer id.
    if (!key) return make_error_code(errc::malformedPublicKey);
    if (key->toPeerId() != remote) return make_error_code(errc::publicKeyMismatch);
    return {};
}

}  // namespace p2p::identify
