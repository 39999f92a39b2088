#pragma once
// The receiving end of the throughput benchmarks: a stream handler that reads everything the
// sender writes, in reads of `readSize` bytes, and answers with the byte count and a newline
// once the sender has closed its side, so the sender knows every byte arrived.

#include "p2p/blocking/blocking_stream.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bench {

inline auto countingSink(size_t readSize) {
    return [readSize](p2p::blockingStream s) {
        std::vector<uint8_t> buffer(readSize);
        uint64_t total = 0;
        for (;;) {
            auto [n, ec] = s.read(buffer);
            total += n;
            if (ec) break;
        }
        std::string answer = fmt::format("{}\n", total);
        s.write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
        s.close();
    };
}

}  // namespace bench
