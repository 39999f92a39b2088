/*
 * Gives the yamux error codes their Boost.System category, with a message for each, and tells
 * violations by the peer from other endings. make_error_code ties an errc to the category here.
 * The session's read loop then uses the classification to choose between a protocol-error go away
 * and closing without one.
 */
#include "p2p/muxer/yamux/errors.hpp"

#include <string>

namespace p2p::yamux {

namespace {

class categoryImpl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "yamux"; }
    std::string message(int ev) const override {
        // There is no default label, so compilers can warn when a new errc lacks a message; values
        // outside the enum, such as 0, reach the fallback below.
        switch (static_cast<errc>(ev)) {
            case errc::invalidVersion:
                return "yamux frame with unsupported version";
            case errc::invalidType:
                return "yamux frame with unknown type";
            case errc::invalidStreamId:
                return "yamux frame with invalid stream id";
            case errc::unknownStream:
                return "yamux frame for a stream never opened";
            case errc::duplicateStream:
                return "yamux stream id reused";
            case errc::windowExceeded:
                return "yamux data beyond the receive window";
            case errc::dataAfterFin:
                return "yamux data after the stream was half-closed";
            case errc::remoteGoAway:
                return "yamux peer is going away";
            case errc::remoteProtocolError:
                return "yamux peer reported a protocol error";
            case errc::remoteInternalError:
                return "yamux peer reported an internal error";
            case errc::sessionClosed:
                return "yamux session closed";
            case errc::tooManyStreams:
                return "too many yamux streams";
            case errc::streamIdsExhausted:
                return "yamux stream ids exhausted";
            case errc::tooManyPings:
                return "too many yamux pings outstanding";
            case errc::pingTimeout:
                return "yamux ping timed out";
            case errc::keepAliveTimeout:
                return "yamux keep-alive timed out";
        }
        return "yamux error";
    }
};

}  // namespace

const boost::system::error_category& category() {
    // Boost.System compares categories without an id by address, so all codes must share this one
    // instance. It is built on first use, which also makes it usable during static initialization.
    static const categoryImpl instance;
    return instance;
}

bool isProtocolViolation(const boost::system::error_code& ec) {
    // Numbers mean something only within their category: a system error with value 1 would
    // otherwise pass for invalidVersion.
    if (ec.category() != category()) return false;
    switch (static_cast<errc>(ec.value())) {
        case errc::invalidVersion:
        case errc::invalidType:
        case errc::invalidStreamId:
        case errc::unknownStream:
        case errc::duplicateStream:
        case errc::windowExceeded:
        case errc::dataAfterFin:
            return true;
        // Go aways from the peer, local limits and timeouts end up here, as does any new errc
        // until it is listed above.
        default:
            return false;
    }
}

}  // namespace p2p::yamux
