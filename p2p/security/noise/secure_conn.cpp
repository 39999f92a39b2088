/*
 * Carries a byte stream over an established Noise channel. Writes go through sealer_ into frames
 * and on to raw_; reads pull raw bytes into opener_ and hand out what it decrypts. Each direction
 * keeps its own error, while closed_ is shared, so a cipher failure on one side also stops the
 * other.
 */
#include "p2p/security/noise/secure_conn.hpp"

#include "p2p/security/noise/errors.hpp"

#include <boost/asio/error.hpp>

namespace p2p::noise {

secureConn::secureConn(std::shared_ptr<byteStream> raw, transportCiphers ciphers, peerId local, peerId remote,
                       std::shared_ptr<const publicKey> remoteKey, std::vector<std::string> remoteMuxers)
    : raw_(std::move(raw)),
      sealer_(std::move(ciphers.send)),
      opener_(std::move(ciphers.receive)),
      localPeer_(std::move(local)),
      remotePeer_(std::move(remote)),
      remoteKey_(std::move(remoteKey)),
      remoteMuxers_(std::move(remoteMuxers)) {}

error_code secureConn::failRead(error_code ec) {
    readError_ = ec;
    // A forged or broken frame means the channel can no longer be trusted in either direction.
    closed_ = true;
    raw_->close();
    return ec;
}

awaitable<ioResult> secureConn::asyncReadSome(asio::mutable_buffer buffer) {
    auto self = shared_from_this();
    // Without this exit a zero-byte result would look like "no complete frame yet" below and the
    // loop would wait for input.
    if (buffer.size() == 0) co_return ioResult{error_code{}, 0};
    auto out = std::span(static_cast<uint8_t*>(buffer.data()), buffer.size());
    while (true) {
        // After close() nothing more is handed out; after a failure the failure is repeated.
        if (closed_ && (!readError_ || readError_ == asio::error::operation_aborted))
            co_return ioResult{asio::error::operation_aborted, 0};
        auto got = opener_.read(out);
        if (!got) {
            // Closes the stream once per failure: a repeat of the stored error is only returned.
            if (readError_ != got.error()) failRead(got.error());
            co_return ioResult{got.error(), 0};
        }
        if (*got > 0) co_return ioResult{error_code{}, *got};
        // Reached only when opener_ has no plaintext left, so an end of stream stored below
        // surfaces after the last complete frame.
        if (readError_) co_return ioResult{readError_, 0};

        auto space = opener_.receiveSpace();
        auto [ec, n] = co_await raw_->asyncReadSome(asio::buffer(space.data(), space.size()));
        // Counted before ec is looked at, because a read may deliver bytes together with its
        // error.
        opener_.received(n);
        if (!ec) continue;
        if (closed_) {
            ec = asio::error::operation_aborted;
        } else if (ec == asio::error::eof && opener_.midFrame()) {
            ec = errc::truncatedFrame;
        }
        // Bytes that came with the error may complete frames: hand those out first.
        readError_ = ec;
    }
}

awaitable<error_code> secureConn::asyncWrite(asio::const_buffer buffer) {
    auto self = shared_from_this();
    if (writeError_) co_return writeError_;
    if (closed_) co_return asio::error::operation_aborted;
    auto rest = std::span(static_cast<const uint8_t*>(buffer.data()), buffer.size());
    while (!rest.empty()) {
        size_t consumed = 0;
        auto frames = sealer_.seal(rest, consumed);
        if (!frames) {
            writeError_ = frames.error();
            closed_ = true;
            raw_->close();
            co_return writeError_;
        }
        // The frames lie in the sealer's reusable buffer, so this write must finish before the
        // next seal(); callers must not overlap asyncWrite calls.
        auto ec = co_await raw_->asyncWrite(asio::buffer(frames->data(), frames->size()));
        if (ec) {
            // The frames are sealed with nonces the peer will never see: nothing can follow.
            writeError_ = closed_ ? error_code(asio::error::operation_aborted) : ec;
            co_return writeError_;
        }
        rest = rest.subspan(consumed);
    }
    co_return error_code{};
}

// Leaves closed_ unset, so reading can go on after our direction has ended.
awaitable<error_code> secureConn::asyncCloseWrite() {
    auto self = shared_from_this();
    if (closed_) co_return asio::error::operation_aborted;
    co_return co_await raw_->asyncCloseWrite();
}

void secureConn::close() {
    closed_ = true;
    raw_->close();
}

}  // namespace p2p::noise
