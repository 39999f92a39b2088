#include "src/peer/peer_stream.hpp"

#include <boost/asio/error.hpp>

namespace moravine {

const error& peerStream::deadlineExceeded() {
    // The stream's own deadline passed: timed_out, so callers tell it apart by the code.
    static const error e(boost::asio::error::timed_out, "i/o deadline reached");
    return e;
}

error peerStream::convert(const boost::system::error_code& ec) const {
    if (!ec) return {};
    if (ec == boost::asio::error::eof) return endOfData();
    if (ec == boost::asio::error::timed_out) return deadlineExceeded();
    return error::fromCode(ec);
}

ioResult peerStream::read(std::span<uint8_t> buffer) {
    p2p::streamResult r = stream_.read(buffer);
    return {r.count, convert(r.ec)};
}

ioResult peerStream::write(std::span<const uint8_t> bytes) {
    boost::system::error_code ec = stream_.write(bytes);
    // The blocking stream writes everything or fails without saying how much went out.
    return {ec ? 0 : bytes.size(), convert(ec)};
}

void peerStream::setDeadline(std::chrono::steady_clock::time_point deadline) {
    stream_.setDeadline(deadline);
}

void peerStream::setDeadlineAfter(std::chrono::steady_clock::duration timeout) {
    auto now = std::chrono::steady_clock::now();
    // Saturate instead of overflowing for "no deadline"-sized timeouts.
    if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
        stream_.setDeadline(std::chrono::steady_clock::time_point::max());
        return;
    }
    stream_.setDeadline(now + timeout);
}

error peerStream::closeWrite() {
    return convert(stream_.closeWrite());
}

error peerStream::close() {
    return convert(stream_.close());
}

void peerStream::reset() {
    stream_.reset();
}

}  // namespace moravine
