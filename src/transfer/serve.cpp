/*
 * Sends a transfer's response, body and completion frame in that order, and stops at the first
 * step that fails. sendBody() takes pieces either from a read-ahead or from a direct read into its
 * own buffer, then writes them raw or as data chunks. The digest is asked for only after the whole
 * body went out, so its callback may depend on the source having been read to the end.
 */
#include "src/transfer/serve.hpp"

#include "src/protocol/frame.hpp"
#include "src/sync/read_ahead_reader.hpp"

#include <memory>
#include <vector>

namespace moravine {

namespace {

// Sends the body; the step that failed, or done.
serveOutcome sendBody(peerStream& stream, outgoingBody& body) {
    const bool chunked = body.response.Streaming;
    serveOutcome out;
    std::unique_ptr<readAheadReader> ahead;
    std::vector<uint8_t> buffer;
    if (body.readAhead) {
        readAheadReader::options pieces;
        pieces.pieceSize = body.pieceSize;
        pieces.pieces = body.pieces;
        if (!chunked) pieces.limit = body.limit;
        pieces.interrupt = body.interrupt;
        ahead = std::make_unique<readAheadReader>(*body.source, std::move(pieces));
    } else {
        buffer.resize(body.pieceSize);
    }
    for (;;) {
        std::span<const uint8_t> piece;
        error readErr;
        if (ahead) {
            readAheadReader::piece got = ahead->lend();
            piece = got.bytes;
            readErr = got.err;
        } else {
            ioResult got = body.source->read(buffer);
            piece = {buffer.data(), got.count};
            readErr = got.err;
        }
        // Empty pieces are skipped, which matters for a chunked body: an empty chunk is its end
        // marker.
        if (!piece.empty()) {
            // A plain piece goes out as it is, a chunked one as one data chunk.
            ioResult put;
            if (chunked) {
                put.err = wire::writeDataChunk(stream, piece);
                // The chunk writer reports only an error, so success is recorded as a full count
                // to pass the short-write test below.
                if (!put.err) put.count = piece.size();
            } else {
                put = stream.write(piece);
            }
            if (put.err || put.count < piece.size()) {
                out.at = serveOutcome::step::bodyWrite;
                out.err = put.err;
                return out;
            }
            out.sent += static_cast<int64_t>(piece.size());
            if (body.progress) body.progress(out.sent);
        }
        // Tested after the write, because the last piece may arrive together with the end.
        if (isEndOfData(readErr)) break;
        if (readErr) {
            out.at = serveOutcome::step::bodyRead;
            out.err = readErr;
            return out;
        }
    }
    // With a limit of 1000 and a source that ends after 600 bytes, the outcome is shortBody with
    // `sent` at 600 and no `err`. No completion frame follows, so the receiver can't take the body
    // for a finished one.
    if (!chunked && body.limit && out.sent < *body.limit) {
        out.at = serveOutcome::step::shortBody;
        return out;
    }
    if (chunked) {
        if (auto err = wire::writeDataChunk(stream, {})) {
            out.at = serveOutcome::step::bodyWrite;
            out.err = err;
        }
    }
    return out;
}

}  // namespace

serveOutcome serve(peerStream& stream, outgoingBody& body) {
    if (auto err = wire::writeFrame(stream, body.response)) return {serveOutcome::step::response, err, 0};
    serveOutcome out = sendBody(stream, body);
    if (out.at != serveOutcome::step::done) return out;
    wire::streamComplete complete;
    complete.SHA256 = body.digest ? body.digest() : std::string();
    // An empty digest ends the exchange without a completion frame; `err` stays empty and `sent`
    // still holds the full body count.
    if (complete.SHA256.empty()) {
        out.at = serveOutcome::step::digest;
        return out;
    }
    if (auto err = wire::writeFrame(stream, complete)) {
        out.at = serveOutcome::step::completion;
        out.err = err;
    }
    return out;
}

}  // namespace moravine
