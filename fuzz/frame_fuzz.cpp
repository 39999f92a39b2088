// Feeds arbitrary bytes to the transfer stream's frame and chunk readers and to the JSON
// body reader: none may crash, hang or read past the input, whatever a remote sends.

#include "src/protocol/frame.hpp"
#include "src/protocol/framed_data_reader.hpp"
#include "src/protocol/messages.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace {

// Delivers the input in pieces of a size taken from the input itself, so that short reads
// are exercised too.
class sliceReader : public moravine::byteReader {
public:
    sliceReader(const uint8_t* data, size_t size, size_t perRead)
        : data_(data), size_(size), perRead_(perRead) {}

    moravine::ioResult read(std::span<uint8_t> buffer) override {
        if (buffer.empty()) return {};
        if (position_ == size_) return {0, moravine::endOfData()};
        size_t n = std::min({buffer.size(), perRead_, size_ - position_});
        std::memcpy(buffer.data(), data_ + position_, n);
        position_ += n;
        return {n, {}};
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t perRead_;
    size_t position_ = 0;
};

template <class M>
void readMessages(const uint8_t* data, size_t size, size_t perRead) {
    sliceReader reader(data, size, perRead);
    M message;
    while (!moravine::wire::readFrame(reader, message)) {
        // A message read from the wire encodes again (the sending side's path).
        if (moravine::json::encode(message).empty()) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t perRead = data[0] % 16 + 1;
    size_t bufferSize = data[1] % 64 + 1;
    data += 2;
    size -= 2;

    readMessages<moravine::wire::streamRequest>(data, size, perRead);
    readMessages<moravine::wire::streamResponse>(data, size, perRead);
    readMessages<moravine::wire::streamComplete>(data, size, perRead);

    // The HTTP bodies' path: the first JSON value within a byte limit, read in pieces.
    {
        sliceReader body(data, size, perRead);
        moravine::wire::streamResponse response;
        (void)moravine::json::decode(body, bufferSize * 16, response);
    }

    sliceReader stream(data, size, perRead);
    moravine::wire::framedDataReader body(stream);
    std::vector<uint8_t> buffer(bufferSize);
    for (;;) {
        moravine::ioResult r = body.read(buffer);
        if (r.count > buffer.size()) __builtin_trap();
        if (r.err) break;
    }
    // A reader that stopped must stay stopped.
    if (!body.read(buffer).err) __builtin_trap();
    moravine::wire::streamComplete complete;
    (void)moravine::wire::readFrame(stream, complete);
    return 0;
}
