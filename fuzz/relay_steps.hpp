#pragma once
// The steps the relay targets read from their input, shared with the seed generator so that
// a seed says what it does. An input is a control byte (bits 0-2: how many bytes one read
// returns) and then steps. A step is one byte: bits 0-2 the operation, bits 3-4 the remote
// peer (or relay) it concerns, bits 5-7 a variant; some operations take more bytes after it:
// a selector byte, then a piece (a length byte, then that many bytes).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace p2p::fuzzing {

// relay_service_fuzz: remote peers against a relay.
enum class serviceStep : uint8_t {
    connect,          // a new connection from the peer; the variant picks its address
    reserve,          // RESERVE on a hop stream
    connectRequest,   // CONNECT: a selector (the target), a piece (bytes sent over the circuit);
                      // variant bit 0: the caller then holds its stream open
    hopBytes,         // a piece on a hop stream, after the negotiation
    streamBytes,      // a piece on a stream, negotiation included
    stopAnswer,       // the peer's next STOP answer: the variant picks the status; a piece follows it
    stopAnswerBytes,  // a piece as the peer's next STOP answer
    disconnect,       // every connection of the peer closes
};

// relay_client_fuzz: relays against a host with the relay client.
enum class clientStep : uint8_t {
    connect,        // a new connection to the relay; variant bit 0: a relayed one
    reserve,        // RESERVE, answered OK: the variant picks the voucher, a selector the expiry
    reserveQueued,  // RESERVE, answered with whatever answer is queued
    answerBytes,    // a piece queued as the relay's next hop answer
    dial,           // a dial through the relay: the variant picks its status, a piece follows
    stopConnect,    // a STOP CONNECT: the variant picks the initiator; a piece follows it
    stopBytes,      // a piece on a STOP stream
    disconnect,     // every connection to the relay closes
};

// Writes inputs step by step.
class stepWriter {
public:
    explicit stepWriter(uint8_t control) : out_{control} {}

    template <class Step>
    stepWriter& step(Step s, unsigned who, unsigned variant = 0) {
        out_.push_back(static_cast<uint8_t>(static_cast<uint8_t>(s) | (who & 3) << 3 | (variant & 7) << 5));
        return *this;
    }
    stepWriter& selector(uint8_t b) {
        out_.push_back(b);
        return *this;
    }
    stepWriter& piece(std::span<const uint8_t> bytes) {
        out_.push_back(static_cast<uint8_t>(bytes.size()));
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    stepWriter& piece(std::string_view text) {
        return piece(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }

    const std::vector<uint8_t>& bytes() const { return out_; }

private:
    std::vector<uint8_t> out_;
};

}  // namespace p2p::fuzzing
