#pragma once
// A peer stream as the application's blocking code uses it: the transfer protocol's framing
// reads and writes it through byteReader/byteWriter, and the handlers bound how long it may
// stay silent with a deadline.
//
// Contract: one reading thread and one writing thread at once; close(), reset() and
// setDeadline() from any thread. Never used on the host's network thread. Errors:
// - the remote ended its side: read() returns 0 bytes and endOfData();
// - the deadline passed: the stream is reset and every pending and later read or write
//   fails with deadlineExceeded() ("i/o deadline reached");
// - anything else: the stack's error code, its message as the text.
// Destroying a stream that was neither closed nor reset resets it.

#include "p2p/blocking/blocking_stream.hpp"
#include "src/util/error.hpp"
#include "src/util/io.hpp"

#include <chrono>

namespace moravine {

class peerStream : public byteReader, public byteWriter {
public:
    peerStream() = default;
    explicit peerStream(p2p::blockingStream stream) : stream_(std::move(stream)) {}
    peerStream(peerStream&&) noexcept = default;
    peerStream& operator=(peerStream&&) noexcept = default;

    bool valid() const { return stream_.valid(); }

    ioResult read(std::span<uint8_t> buffer) override;
    ioResult write(std::span<const uint8_t> bytes) override;

    // Reads and writes fail once `deadline` has passed; time_point::max() clears it.
    void setDeadline(std::chrono::steady_clock::time_point deadline);
    void setDeadlineAfter(std::chrono::steady_clock::duration timeout);

    // Ends our side; reading goes on.
    error closeWrite();
    // Ends our side and lets the remote end its own (briefly), then releases the stream.
    error close();
    // Aborts both directions at once.
    void reset();

    // The connection the stream runs on, as it was when the stream opened.
    const p2p::connectionInfo& connection() const { return stream_.connection(); }
    const p2p::peerId& remotePeer() const { return stream_.remotePeer(); }
    const std::string& protocol() const { return stream_.protocol(); }

    // The "i/o deadline reached" error of a stream whose deadline passed.
    static const error& deadlineExceeded();

private:
    error convert(const boost::system::error_code& ec) const;

    p2p::blockingStream stream_;
};

}  // namespace moravine
