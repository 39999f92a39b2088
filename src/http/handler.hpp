#pragma once
// What an HTTP handler sees: the request and a writer for the response, shaped like Go's
// net/http so handlers read as straight-line code. Each request runs on a thread of its own;
// handlers may block (wait on a condition variable, read a pipe) for as long as they need.

#include "src/util/io.hpp"

#include <boost/beast/http/fields.hpp>

#include <functional>
#include <string_view>

namespace moravine::http {

class request;

// The response side of one request. Used by the handler's thread only.
//
// Until the first write or flush, nothing has gone out: the handler may still change the
// header and the status. A body whose length the handler did not declare goes out chunked
// (or, when the whole body is written before the handler returns and fits in a small buffer,
// with a Content-Length the server fills in). A declared Content-Length is honoured: writing
// more fails, and writing less makes the server close the connection after the response, so
// the client sees a cut body.
class responseWriter : public byteWriter {
public:
    // The response header fields; changes after the header has gone out have no effect.
    virtual boost::beast::http::fields& header() = 0;
    // Sets the status (200 to 999; anything else is a programming error and throws
    // std::invalid_argument). Only the first call counts. A write without a prior call sends 200.
    virtual void writeHeader(int status) = 0;
    // Sends the body bytes. For a HEAD request the bytes are counted and dropped; for a
    // status without a body (1xx, 204, 304) the write fails.
    ioResult write(std::span<const uint8_t> bytes) override = 0;
    ioResult write(std::string_view text) {
        return write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    // Sends the header (if not yet sent) and every buffered body byte now.
    virtual error flush() = 0;
    // True once the status is fixed (writeHeader, a write or a flush).
    virtual bool wroteHeader() const = 0;
    // Ends the response as broken: the body is left unfinished and the connection closes, so
    // the client sees a failed transfer whatever the framing (a chunked body would otherwise
    // end with its end marker and look whole). Writes after it fail. A writer that is not a
    // connection has nothing to cut.
    virtual void cut() {}
};

using handler = std::function<void(responseWriter&, request&)>;

}  // namespace moravine::http
