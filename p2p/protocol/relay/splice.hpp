#pragma once
// Joins two byte streams into one relayed connection: what one side sends the other
// receives, in both directions at once, until both directions have ended.
//
// - Each direction has one buffer of at most `bufferSize` bytes (it starts at 4 KiB and
//   doubles whenever a read fills it) and reads again only once the previous bytes are
//   written: a slow reader on one side slows the writer on the other (through the muxer's
//   flow control) instead of filling our memory.
// - An orderly end of one direction (eof) is passed on as a half-close; the other
//   direction keeps flowing.
// - Any other failure resets both streams, which ends the other direction too.
//
// Network thread only; holds both streams until it returns. Cancel it by closing a stream.
// With `carried`, every chunk written in either direction is added to it as it goes, so a
// watcher sees a long relayed connection's bytes before it ends.

#include "p2p/core/byte_stream.hpp"

#include <atomic>
#include <cstdint>

namespace p2p::relay {

struct spliceResult {
    uint64_t aToB = 0;  // bytes carried from a to b
    uint64_t bToA = 0;
    error_code ec;  // the first failure; empty when both directions ended in order
};

awaitable<spliceResult> asyncSplice(std::shared_ptr<byteStream> a, std::shared_ptr<byteStream> b,
                                    size_t bufferSize, std::atomic<uint64_t>* carried = nullptr);

}  // namespace p2p::relay
