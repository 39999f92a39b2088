#pragma once
// A stream for blocking code: each call posts the operation to the network thread and waits
// for it. Application stream handlers and callers of host::newStream use it.
//
// Contract:
// - Thread-safe for one reading thread and one writing thread at once; reset(), close()
//   and setDeadline() may come from any thread. Never call it on the network thread (the
//   call would wait on itself): it fails with hostErrc::onNetworkThread there.
// - read() returns 1..size bytes, or 0 and asio::error::eof once the remote ended its side.
// - write() sends every byte or fails.
// - closeWrite() ends our side; reading goes on. close() ends our side, then waits a short
//   while for the remote to end its own (dropping what it still sends) and resets the
//   stream if it does not; while another thread is reading, it leaves the waiting to that
//   reader. reset() aborts both directions at once.
// - setDeadline(): when the time comes, the stream is reset and every pending and later
//   read or write fails with asio::error::timed_out. time_point::max() clears it.
// - Destroying a stream that was neither closed nor reset resets it.
// - After the host closed, every call fails with hostErrc::closed.

#include "p2p/blocking/network_thread.hpp"
#include "p2p/host/swarm.hpp"

#include <atomic>
#include <chrono>
#include <span>
#include <string>

namespace p2p {

struct streamResult {
    size_t count = 0;
    error_code ec;
};

class blockingStream {
public:
    // After close(), the remote has this long to end its side before we reset the stream.
    static constexpr std::chrono::seconds closeLinger{5};
    // What close() reads and drops from a remote that keeps sending.
    static constexpr size_t maxDrainBytes = 256 * 1024;

    blockingStream() = default;
    blockingStream(std::shared_ptr<networkThread> net, muxedStreamPtr stream, connectionInfo connection,
                   std::string protocol);
    ~blockingStream();
    blockingStream(blockingStream&&) noexcept = default;
    blockingStream& operator=(blockingStream&& other) noexcept;
    blockingStream(const blockingStream&) = delete;
    blockingStream& operator=(const blockingStream&) = delete;

    bool valid() const { return state_ != nullptr; }

    streamResult read(std::span<uint8_t> buffer);
    error_code write(std::span<const uint8_t> bytes);
    error_code closeWrite();
    error_code close();
    void reset();
    void setDeadline(std::chrono::steady_clock::time_point deadline);

    const std::string& protocol() const { return protocol_; }
    const connectionInfo& connection() const { return connection_; }
    const multiaddr& remoteAddress() const { return connection_.remoteAddress; }
    const peerId& remotePeer() const { return connection_.peer; }
    // The stream itself, for code that runs on the network thread.
    muxedStreamPtr asyncStream() const;

    struct state;

private:
    void release();

    std::shared_ptr<networkThread> net_;
    std::shared_ptr<state> state_;
    connectionInfo connection_;
    std::string protocol_;
};

}  // namespace p2p
