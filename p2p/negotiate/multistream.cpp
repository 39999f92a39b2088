/*
 * Agrees with a peer on one protocol by exchanging length-prefixed lines of text over a byte
 * stream. asyncSelect proposes ids in order and asyncNegotiate answers them; both check the peer's
 * header first, build what they send with encodeMessage and take what arrives through readMessage.
 * decodeMessage applies the same size, emptiness and newline rules to bytes already in memory. The
 * two coroutines keep no state between calls and return an error code with a string that is empty
 * on failure.
 */
#include "p2p/negotiate/multistream.hpp"

#include "p2p/encoding/varint.hpp"

#include <array>

namespace p2p::multistream {

namespace {

class categoryImpl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "multistream"; }
    std::string message(int ev) const override {
        switch (static_cast<errc>(ev)) {
            case errc::malformedMessage:
                return "malformed multistream message";
            case errc::messageTooLarge:
                return "multistream message too large";
            case errc::notMultistream:
                return "peer does not speak multistream-select 1.0";
            case errc::noCommonProtocol:
                return "protocols not supported";
            case errc::unexpectedResponse:
                return "unexpected multistream response";
            case errc::tooManyProposals:
                return "too many multistream proposals";
        }
        return "multistream error";
    }
};

// Reads one message without reading past it: the varint a byte at a time, then the body.
// Negotiation is a handful of messages per stream, so the small reads cost nothing.
awaitable<std::tuple<error_code, std::string>> readMessage(byteStream& stream) {
    std::array<uint8_t, maxVarintLength> prefix{};
    size_t used = 0;
    decodedVarint length;
    while (true) {
        // Tested before the read, so a prefix still incomplete after maxVarintLength bytes ends as
        // malformed instead of writing past the array.
        if (used == prefix.size())
            co_return std::tuple{make_error_code(errc::malformedMessage), std::string()};
        auto ec = co_await asyncReadExact(stream, asio::buffer(&prefix[used], 1));
        if (ec) co_return std::tuple{ec, std::string()};
        ++used;
        auto status = decodeVarint(std::span(prefix.data(), used), length);
        if (status == varintStatus::ok) break;
        if (status == varintStatus::malformed)
            co_return std::tuple{make_error_code(errc::malformedMessage), std::string()};
    }
    // The peer chooses this number, so it is capped before the body is allocated: 1024 passes,
    // 1025 does not. The newline counts, which leaves at most 1023 bytes of text.
    if (length.value > maxMessageSize)
        co_return std::tuple{make_error_code(errc::messageTooLarge), std::string()};
    // A length of zero has no room for the newline, and body.back() below needs at least one byte.
    if (length.value == 0) co_return std::tuple{make_error_code(errc::malformedMessage), std::string()};
    std::string body(length.value, '\0');
    auto ec = co_await asyncReadExact(stream, asio::buffer(body));
    if (ec) co_return std::tuple{ec, std::string()};
    if (body.back() != '\n') co_return std::tuple{make_error_code(errc::malformedMessage), std::string()};
    body.pop_back();
    co_return std::tuple{error_code{}, std::move(body)};
}

}  // namespace

const boost::system::error_category& category() {
    // Shared by all error codes made here: the category sets no id of its own, so Boost compares
    // it by address and a second instance would not be equal.
    static const categoryImpl instance;
    return instance;
}

std::string encodeMessage(std::string_view text) {
    std::string out;
    // The extra one is the newline: "na" is sent as the length 3, then 'n', 'a' and '\n'.
    appendVarint(out, text.size() + 1);
    out += text;
    out += '\n';
    return out;
}

// Writes `out` only on ok. After incomplete, the caller can try again from the same first byte
// once more input has arrived.
decodeStatus decodeMessage(std::span<const uint8_t> input, decoded& out) {
    decodedVarint length;
    switch (decodeVarint(input, length)) {
        case varintStatus::incomplete:
            return decodeStatus::incomplete;
        case varintStatus::malformed:
            return decodeStatus::malformed;
        case varintStatus::ok:
            break;
    }
    // Comes before the completeness test, so an oversized message is refused as soon as its prefix
    // is in, not after waiting for its body.
    if (length.value > maxMessageSize) return decodeStatus::tooLarge;
    if (length.value == 0) return decodeStatus::malformed;
    // With the length 3 followed by only 'n' and 'a', 3 - 1 = 2 is less than 3: incomplete. Once
    // '\n' arrives the text is "na" and out.length is 4.
    if (input.size() - length.length < length.value) return decodeStatus::incomplete;
    auto body = input.subspan(length.length, length.value);
    if (body.back() != '\n') return decodeStatus::malformed;
    out.text.assign(reinterpret_cast<const char*>(body.data()), body.size() - 1);
    out.length = length.length + length.value;
    return decodeStatus::ok;
}

awaitable<std::tuple<error_code, std::string>> asyncSelect(byteStream& stream,
                                                           std::vector<std::string> protocols) {
    // Ends before any I/O; protocols[0] below needs an entry.
    if (protocols.empty()) co_return std::tuple{make_error_code(errc::noCommonProtocol), std::string()};
    std::string first = encodeMessage(protocolId) + encodeMessage(protocols[0]);
    if (auto ec = co_await stream.asyncWrite(asio::buffer(first))) co_return std::tuple{ec, std::string()};

    auto [hec, header] = co_await readMessage(stream);
    if (hec) co_return std::tuple{hec, std::string()};
    if (header != protocolId) co_return std::tuple{make_error_code(errc::notMultistream), std::string()};

    // The proposal at index 0 already went out with the header, so that round only reads. Later
    // rounds send one proposal and wait, so an answer always belongs to protocols[i].
    for (size_t i = 0; i < protocols.size(); ++i) {
        if (i > 0) {
            std::string proposal = encodeMessage(protocols[i]);
            if (auto ec = co_await stream.asyncWrite(asio::buffer(proposal)))
                co_return std::tuple{ec, std::string()};
        }
        auto [ec, answer] = co_await readMessage(stream);
        if (ec) co_return std::tuple{ec, std::string()};
        // The responder accepts by echoing the id; only an exact "na" moves on to the next one.
        if (answer == protocols[i]) co_return std::tuple{error_code{}, std::move(answer)};
        if (answer != notAvailable)
            co_return std::tuple{make_error_code(errc::unexpectedResponse), std::string()};
    }
    co_return std::tuple{make_error_code(errc::noCommonProtocol), std::string()};
}

awaitable<std::tuple<error_code, std::string>> asyncNegotiate(
    byteStream& stream, std::function<bool(std::string_view)> supported) {
    auto [hec, header] = co_await readMessage(stream);
    if (hec) co_return std::tuple{hec, std::string()};
    if (header != protocolId) co_return std::tuple{make_error_code(errc::notMultistream), std::string()};
    // Held back until the first answer is ready, so both leave in one write.
    std::string pending = encodeMessage(protocolId);

    for (int attempt = 0; attempt < maxProposals; ++attempt) {
        auto [ec, proposal] = co_await readMessage(stream);
        if (ec) co_return std::tuple{ec, std::string()};
        // "na" and "ls" never reach `supported`; they are refused like an unknown id and use up an
        // attempt.
        bool accepted = proposal != notAvailable && proposal != "ls" && supported(proposal);
        pending += encodeMessage(accepted ? std::string_view(proposal) : notAvailable);
        if (auto wec = co_await stream.asyncWrite(asio::buffer(pending)))
            co_return std::tuple{wec, std::string()};
        // Without this the next write would repeat the header and the earlier answers.
        pending.clear();
        if (accepted) co_return std::tuple{error_code{}, std::move(proposal)};
    }
    co_return std::tuple{make_error_code(errc::tooManyProposals), std::string()};
}

}  // namespace p2p::multistream
