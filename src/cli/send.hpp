#pragma once
// The send command: offers one local file from a terminal, or several files and folders as one
// tar archive built before the code is shown. It hashes what it offers, starts a peer host,
// reserves a slot on the relay, registers the transfer at the coordinator, prints the code,
// then serves the bytes to every peer that opens a transfer stream with the transfer's
// capability, any number of them at once, until the process is interrupted.

#include "src/peer/peer_stream.hpp"
#include "src/util/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace moravine {

// A silent or stalled receiver is dropped after this long, counted from its request (which
// itself must come within transferRequestDeadline of the stream opening).
inline constexpr std::chrono::hours sendStreamDeadline{24};

// What every transfer stream of one send command serves; set before the handler is
// registered and never written again, so concurrent streams share it without locks.
struct sendOffer {
    std::string capability;
    std::filesystem::path path;  // opened afresh for every receiver
    std::string name;            // as offered
    int64_t size = 0;
    std::string sha256;
    std::string encoding;      // "gzip" for a compressed archive, else empty
    int64_t originalSize = 0;  // before compression; 0 when not compressed
};

// One incoming transfer stream, start to end: request, capability check, response, plain
// body, completion frame. Failures are answered on the stream or logged, never returned.
// Blocks the calling thread (a handler thread of the host) until the exchange ends.
void serveTransferStream(const sendOffer& offer, peerStream stream);

// The mode's entry, given the arguments after "send". Returns an error only while it
// starts; once the code is printed it never returns.
error runSend(const std::vector<std::string>& args);

}  // namespace moravine
