/*
 * Checks a byte queue that stores its contents in fixed-size blocks and lends them out as spans.
 * Bytes are appended in various splits and read back in two ways: by pieces, which leaves the
 * queue as it is, and by peek followed by consume, which empties it. The tests also hold the spans
 * to staying valid while other blocks come and go.
 */
#include "p2p/transport/quic/chunk_queue.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace p2p::quic {
namespace {

std::vector<uint8_t> counting(size_t n, uint8_t start = 0) {
    std::vector<uint8_t> bytes(n);
    // The values wrap from 255 to 0, so this works for any length.
    std::iota(bytes.begin(), bytes.end(), start);
    return bytes;
}

// Takes at most four pieces at a time and asks again from where the last batch ended, so longer
// queues are covered too.
std::vector<uint8_t> joined(const chunkQueue& queue, size_t offset) {
    std::vector<uint8_t> out;
    std::span<const uint8_t> pieces[4];
    while (offset + out.size() < queue.size()) {
        size_t count = queue.pieces(offset + out.size(), pieces);
        EXPECT_GT(count, 0u);
        for (size_t i = 0; i < count; ++i) out.insert(out.end(), pieces[i].begin(), pieces[i].end());
    }
    return out;
}

TEST(ChunkQueue, KeepsOrderAcrossBlocksForEverySplit) {
    // Three full blocks and 17 bytes more, so the last block is partly filled.
    const size_t total = 3 * chunkQueue::blockSize + 17;
    auto data = counting(total, 5);
    for (size_t step :
         {size_t{1000}, chunkQueue::blockSize - 1, chunkQueue::blockSize, chunkQueue::blockSize + 1, total}) {
        SCOPED_TRACE(step);
        chunkQueue queue;
        for (size_t at = 0; at < total; at += step) {
            queue.append(std::span(data).subspan(at, std::min(step, total - at)));
        }
        ASSERT_EQ(queue.size(), total);
        EXPECT_EQ(joined(queue, 0), data);
        std::vector<uint8_t> out;
        std::vector<uint8_t> buffer(step);
        while (!queue.empty()) {
            size_t n = queue.peek(buffer);
            out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            queue.consume(n);
        }
        EXPECT_EQ(out, data);
    }
}

TEST(ChunkQueue, PiecesStayPutWhileTheFrontIsConsumedAndTheBackGrows) {
    chunkQueue queue;
    auto first = counting(chunkQueue::blockSize + 100);
    queue.append(first);
    std::span<const uint8_t> pieces[4];
    // Offset blockSize is the first byte of the second block, whose 100 bytes make one piece.
    ASSERT_EQ(queue.pieces(chunkQueue::blockSize, pieces), 1u);
    const uint8_t* tail = pieces[0].data();

    queue.consume(chunkQueue::blockSize - 10);  // frees nothing the tail piece lives in
    queue.append(counting(3 * chunkQueue::blockSize, 7));
    // Ten bytes of the first block remain, so offset 10 is that same byte. The append fills the
    // second block, then two more, and leaves 100 bytes in a fifth: four pieces.
    ASSERT_EQ(queue.pieces(10, pieces), 4u);
    EXPECT_EQ(pieces[0].data(), tail);
    EXPECT_EQ(pieces[0][0], first[chunkQueue::blockSize]);
}

TEST(ChunkQueue, PiecesFromAnOffsetAndClear) {
    chunkQueue queue;
    auto data = counting(2 * chunkQueue::blockSize);
    queue.append(data);
    // Starts three bytes before a block boundary, so the first piece is only three bytes long.
    EXPECT_EQ(joined(queue, chunkQueue::blockSize - 3),
              std::vector<uint8_t>(data.begin() + chunkQueue::blockSize - 3, data.end()));
    std::span<const uint8_t> pieces[2];
    EXPECT_EQ(queue.pieces(queue.size(), pieces), 0u);
    queue.clear();
    EXPECT_TRUE(queue.empty());
    queue.append(counting(3));
    EXPECT_EQ(joined(queue, 0), counting(3));
}

}  // namespace
}  // namespace p2p::quic
