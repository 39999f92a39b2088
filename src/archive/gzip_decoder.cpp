/*
 * Pulls compressed bytes from a source and hands out decompressed ones. start() consumes the
 * header, and read() calls it if the caller has not; after that, read() alternates between
 * refill() and inflate until there is output to return. z_ carries the unread input from one call
 * to the next, across member ends too. Errors are kept in failed_, which is checked before any
 * decoding.
 */
#include "src/archive/gzip_decoder.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace moravine {

namespace {

// 15 window bits plus 16: inflate accepts the gzip wrapper only, not zlib or raw deflate.
constexpr int gzipWindowBits = 15 + 16;

}  // namespace

gzipDecoder::gzipDecoder(byteReader& source) : source_(source), input_(gzipInputBufferSize) {
    if (inflateInit2(&z_, gzipWindowBits) != Z_OK) {
        failed_ = error("gzip: cannot start the decoder");
        return;
    }
    initialised_ = true;
    inflateGetHeader(&z_, &head_);
}

gzipDecoder::~gzipDecoder() {
    if (initialised_) inflateEnd(&z_);
}

error gzipDecoder::fail(error why) {
    // The first error stays, so later calls repeat the original cause.
    if (!failed_) failed_ = std::move(why);
    return failed_;
}

error gzipDecoder::zlibError(int rc) const {
    if (rc == Z_MEM_ERROR) return error("gzip: out of memory");
    if (rc == Z_NEED_DICT) return error("gzip: stream needs a preset dictionary");
    return error(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
}

bool gzipDecoder::refill() {
    if (sourceEnded_ || sourceErr_) return false;
    for (;;) {
        ioResult got = source_.read(input_);
        if (got.err) {
            if (isEndOfData(got.err))
                sourceEnded_ = true;
            else
                sourceErr_ = got.err;
        }
        // Bytes that arrive together with an error are decoded first; the stored end or error is
        // reported when the next refill finds nothing more.
        if (got.count > 0) {
            z_.next_in = input_.data();
            z_.avail_in = static_cast<uInt>(got.count);
            return true;
        }
        if (got.err) return false;
        // A reader may hand out nothing and no error; ask again.
    }
}

error gzipDecoder::start() {
    if (failed_) return failed_;
    // inflate rejects a null output pointer even when avail_out is 0, so it is given the address
    // of a byte it never writes.
    uint8_t scratch = 0;
    while (!headerDone_) {
        if (z_.avail_in == 0 && !refill()) {
            if (sourceErr_) return fail(sourceErr_);
            // No input at all is an ordinary end of data, but a source that stops inside the
            // header was cut off.
            return fail(consumed_ == 0 ? endOfData() : unexpectedEnd());
        }
        // Z_BLOCK stops right behind the header, before any content is decoded.
        z_.next_out = &scratch;
        z_.avail_out = 0;
        const uInt before = z_.avail_in;
        const int rc = inflate(&z_, Z_BLOCK);
        consumed_ += before - z_.avail_in;
        // Z_BUF_ERROR only means that no progress was possible, as when the header continues in
        // the next refill.
        if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) return fail(zlibError(rc));
        if (head_.done == 1) headerDone_ = true;
    }
    return {};
}

ioResult gzipDecoder::read(std::span<uint8_t> buffer) {
    if (failed_) return {0, failed_};
    if (ended_) return {0, endOfData()};
    if (!headerDone_) {
        if (auto err = start()) return {0, err};
    }
    if (buffer.empty()) return {};
    z_.next_out = buffer.data();
    z_.avail_out = static_cast<uInt>(std::min<size_t>(buffer.size(), UINT32_MAX));
    const uInt room = z_.avail_out;
    for (;;) {
        if (memberEnded_) {
            // Another member may follow; only bytes beyond the last one tell.
            if (z_.avail_in == 0 && !refill()) {
                if (sourceErr_) return {room - z_.avail_out, fail(sourceErr_)};
                ended_ = true;
                const size_t produced = room - z_.avail_out;
                return {produced, produced > 0 ? error() : endOfData()};
            }
            // Restarts the decoder but leaves next_in and avail_in alone, so input already
            // buffered becomes the start of the next member. Anything behind a member must
            // therefore be valid gzip, or the read fails.
            inflateReset(&z_);
            memberEnded_ = false;
        }
        if (z_.avail_in == 0 && !refill()) {
            const size_t produced = room - z_.avail_out;
            if (produced > 0) return {produced, {}};
            return {0, fail(sourceErr_ ? sourceErr_ : unexpectedEnd())};
        }
        const uInt before = z_.avail_in;
        const int rc = inflate(&z_, Z_NO_FLUSH);
        consumed_ += before - z_.avail_in;
        const size_t produced = room - z_.avail_out;
        if (rc == Z_STREAM_END) {
            memberEnded_ = true;
            if (produced > 0) return {produced, {}};
            // An empty member yields no bytes, so the loop looks for another one instead of
            // returning nothing.
            continue;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return {produced, fail(zlibError(rc))};
        // Returns with what there is instead of filling the buffer. The checksum sits at the end
        // of a member, so bytes may be handed out before a mismatch is found.
        if (produced > 0) return {produced, {}};
    }
}

error gzipDecoder::close() {
    // The end of data kept for an empty source does not count as a failure here.
    if (failed_ && !isEndOfData(failed_)) return failed_;
    return {};
}

}  // namespace moravine
