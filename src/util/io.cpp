#include "src/util/io.hpp"

#include <boost/asio/error.hpp>

namespace moravine {

namespace {

// A reader that keeps answering "nothing, no error" would make readFull spin forever;
// after this many empty answers in a row it is treated as broken.
constexpr int maxEmptyReads = 100;

}  // namespace

error endOfData() {
    return error(ioErrc::endOfData);
}

bool isEndOfData(const error& err) {
    if (!err) return false;
    if (err.code() == boost::asio::error::eof) return true;
    return err.cause() == nullptr && err.code() == ioErrc::endOfData;
}

error unexpectedEnd() {
    return error(ioErrc::unexpectedEnd);
}

bool isUnexpectedEnd(const error& err) {
    return err && err.cause() == nullptr && err.code() == ioErrc::unexpectedEnd;
}

error shortWrite() {
    return error(ioErrc::shortWrite);
}

ioResult readFullCounted(byteReader& reader, std::span<uint8_t> buffer) {
    ioResult total;
    int emptyReads = 0;
    while (total.count < buffer.size()) {
        ioResult r = reader.read(buffer.subspan(total.count));
        if (r.count > buffer.size() - total.count) {
            total.err = error("read reported more bytes than requested");
            return total;
        }
        total.count += r.count;
        if (r.err) {
            if (total.count == buffer.size()) break;
            if (isEndOfData(r.err)) {
                total.err = total.count == 0 ? endOfData() : unexpectedEnd();
            } else {
                total.err = r.err;
            }
            return total;
        }
        if (r.count == 0) {
            if (++emptyReads >= maxEmptyReads) {
                total.err = error("multiple Read calls return no data or error");
                return total;
            }
        } else {
            emptyReads = 0;
        }
    }
    return total;
}

error readFull(byteReader& reader, std::span<uint8_t> buffer) {
    return readFullCounted(reader, buffer).err;
}

}  // namespace moravine
