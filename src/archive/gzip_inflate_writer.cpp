/*
 * Decompresses gzip that is pushed in by write() and passes the output on to another writer. Input
 * may be split at any byte, since z_ keeps the decoder's state between calls. finish() must follow
 * the last write, because only it can tell a complete stream from one cut short.
 */
#include "src/archive/gzip_inflate_writer.hpp"

#include <string>

namespace moravine {

gzipInflateWriter::gzipInflateWriter(byteWriter& destination) : destination_(destination), out_(262144) {
    // 16 + 15: a gzip wrapper around a 32 KiB window.
    ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    if (!ready_) failed_ = error("gzip: cannot start the decoder");
}

gzipInflateWriter::~gzipInflateWriter() {
    if (ready_) inflateEnd(&z_);
}

ioResult gzipInflateWriter::write(std::span<const uint8_t> bytes) {
    if (failed_) return {0, failed_};
    // zlib's next_in is not const in this build, but inflate only reads from it.
    z_.next_in = const_cast<Bytef*>(bytes.data());
    z_.avail_in = static_cast<uInt>(bytes.size());
    while (z_.avail_in > 0) {
        if (memberEnded_) {
            // Another member follows the one that ended.
            inflateReset(&z_);
            memberEnded_ = false;
        }
        z_.next_out = out_.data();
        z_.avail_out = static_cast<uInt>(out_.size());
        const int status = inflate(&z_, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            failed_ = error(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
            return {0, failed_};
        }
        const size_t produced = out_.size() - z_.avail_out;
        if (produced > 0) {
            ioResult r = destination_.write({out_.data(), produced});
            // Kept in failed_, so a destination that failed once is not written to again.
            if (r.err) return {0, failed_ = r.err};
        }
        if (status == Z_STREAM_END) memberEnded_ = true;
        // Without progress or output, another round would repeat the same call forever.
        if (status == Z_BUF_ERROR && produced == 0) break;
    }
    return {bytes.size(), {}};
}

error gzipInflateWriter::finish() {
    if (failed_) return failed_;
    // Output still held by the decoder comes out before the end is judged.
    for (;;) {
        z_.next_in = nullptr;
        z_.avail_in = 0;
        z_.next_out = out_.data();
        z_.avail_out = static_cast<uInt>(out_.size());
        const int status = inflate(&z_, Z_NO_FLUSH);
        const size_t produced = out_.size() - z_.avail_out;
        if (produced > 0) {
            if (auto r = destination_.write({out_.data(), produced}); r.err) return failed_ = r.err;
        }
        if (status == Z_STREAM_END) memberEnded_ = true;
        // After a complete member inflate answers Z_STREAM_END again with no output, which ends
        // the loop on its first round.
        if (produced == 0 || status != Z_OK) break;
    }
    // Also the result when nothing was ever written: an empty input is not a gzip stream.
    if (!memberEnded_) return failed_ = error("gzip: unexpected end of data");
    return {};
}

}  // namespace moravine
