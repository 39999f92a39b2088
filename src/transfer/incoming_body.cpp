/*
 * Builds a chain of readers over a source and copies the body through it into a sink, hashing the
 * wire bytes on the way. The constructor stacks the layers from the source upwards, and each holds
 * a reference to the one below. start() comes before copyInto() when decoding, and digest() after
 * it. copyInto() picks one of two loops, both of which feed the same hasher.
 */
#include "src/transfer/incoming_body.hpp"

#include "src/files/files.hpp"

#include <vector>

namespace moravine {

incomingBody::incomingBody(byteReader& source, options opts) : opts_(std::move(opts)) {
    byteReader* from = &source;
    if (opts_.whole) {
        // The watch sits directly on the source, beneath the read-ahead, so the flag is set when
        // the last bytes are read and not when they are consumed.
        watch_ = std::make_unique<bodyEndWatch>(*from, *opts_.whole, opts_.wireLimit);
        from = watch_.get();
    }
    std::optional<int64_t> hashLimit = opts_.wireLimit;
    if (opts_.readAhead) {
        readAheadReader::options ahead;
        ahead.limit = opts_.wireLimit;
        ahead.interrupt = opts_.interrupt;
        ahead_ = std::make_unique<readAheadReader>(*from, std::move(ahead));
        from = ahead_.get();
        hashLimit.reset();  // the read-ahead stops at the limit already
    }
    wire_ = std::make_unique<hashingReader>(*from, hasher_, hashLimit);
    if (opts_.decode) decoder_ = std::make_unique<gzipDecoder>(*wire_);
}

incomingBody::~incomingBody() {
    // The decoder reads through the chain below it: it goes first, the read-ahead next.
    decoder_.reset();
    // The reading thread still uses the watch and the source, so it is stopped while both exist.
    if (ahead_) ahead_->stop();
}

error incomingBody::start() {
    // Without a decoder this reads nothing and succeeds.
    return decoder_ ? decoder_->start() : error();
}

incomingBody::outcome incomingBody::copyInto(byteWriter& sink, const std::function<void(int64_t)>& progress) {
    if (decoder_) {
        outcome out = copyReading(*decoder_, sink, progress);
        // Closed only after a clean copy, so a close error never replaces the first one.
        if (!out.err) out.err = decoder_->close();
        return out;
    }
    if (ahead_) return copyPlain(sink, progress);
    return copyReading(*wire_, sink, progress);
}

incomingBody::outcome incomingBody::copyPlain(byteWriter& sink,
                                              const std::function<void(int64_t)>& progress) {
    outcome out;
    for (;;) {
        readAheadReader::piece got = ahead_->lend();
        if (!got.bytes.empty()) {
            // This loop takes pieces straight from the read-ahead and bypasses `wire_`, so it has
            // to hash and count them itself.
            hasher_.update(got.bytes);
            out.wireBytes += static_cast<int64_t>(got.bytes.size());
            ioResult put = sink.write(got.bytes);
            out.written += static_cast<int64_t>(put.count);
            if (put.err || put.count < got.bytes.size()) {
                out.err = put.err ? put.err : shortWrite();
                out.writeFailed = true;
                return out;
            }
            if (progress) progress(out.wireBytes);
        }
        // A piece can carry bytes together with an error or the end, so it is looked at only after
        // those bytes are written.
        if (got.err) {
            if (!isEndOfData(got.err)) out.err = got.err;
            return out;
        }
    }
}

incomingBody::outcome incomingBody::copyReading(byteReader& from, byteWriter& sink,
                                                const std::function<void(int64_t)>& progress) {
    outcome out;
    std::vector<uint8_t> buffer(copyBufferSize);
    for (;;) {
        ioResult got = from.read(buffer);
        if (got.count > 0) {
            ioResult put = sink.write({buffer.data(), got.count});
            out.written += static_cast<int64_t>(put.count);
            // When decoding, this differs from `written`: it counts the bytes that passed the
            // hasher, not those the decoder produced.
            out.wireBytes = wire_->passed();
            if (put.err || put.count < got.count) {
                out.err = put.err ? put.err : shortWrite();
                out.writeFailed = true;
                return out;
            }
            if (progress) progress(out.wireBytes);
        }
        if (got.err) {
            // Taken again because the last read may consume wire bytes, such as a gzip trailer,
            // without yielding output.
            out.wireBytes = wire_->passed();
            if (!isEndOfData(got.err)) out.err = got.err;
            return out;
        }
    }
}

}  // namespace moravine
