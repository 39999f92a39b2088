// The byte queue under every QUIC stream's send and receive side, driven through a sequence of
// operations from the input (three bytes each: the operation and a 16-bit amount). The bytes
// appended are a fixed function of their position in the stream, so every read can be checked
// against what was written: the queue hands out exactly the bytes appended and not consumed,
// in order, and the pieces it hands out keep their bytes until those are consumed, however
// much is appended after them (ngtcp2 retransmits from such pieces).

#include "fuzz/fuzz_checks.hpp"
#include "p2p/transport/quic/chunk_queue.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using p2p::fuzzing::check;
using p2p::quic::chunkQueue;

// Bounds the queue, so an input cannot ask for gigabytes; a few blocks are enough to cross
// every boundary case.
constexpr uint64_t mostQueued = 4 * chunkQueue::blockSize + 1000;
// Pieces kept for the later checks.
constexpr size_t maxHeld = 16;

// The byte at absolute stream position `i`: differs between neighbours and between blocks.
uint8_t byteAt(uint64_t i) {
    return static_cast<uint8_t>(((i * 0x9E3779B1u) >> 24) ^ (i >> 16));
}

// A piece handed out earlier, with the stream position of its first byte.
struct heldPiece {
    std::span<const uint8_t> bytes;
    uint64_t position;
};

struct model {
    uint64_t appended = 0;  // stream position of the next byte appended
    uint64_t consumed = 0;  // stream position of the queue's front
    std::vector<heldPiece> held;

    // Every 61st byte and the last: enough to see a block written over, cheap on big pieces.
    bool sampleMatches(std::span<const uint8_t> bytes, uint64_t position) const {
        for (size_t i = 0; i < bytes.size(); i += 61)
            if (bytes[i] != byteAt(position + i)) return false;
        return bytes.empty() || bytes.back() == byteAt(position + bytes.size() - 1);
    }
    uint64_t size() const { return appended - consumed; }
    bool matches(std::span<const uint8_t> bytes, uint64_t position) const {
        for (size_t i = 0; i < bytes.size(); ++i)
            if (bytes[i] != byteAt(position + i)) return false;
        return true;
    }
    // Keeps of each piece only the bytes not consumed yet.
    void dropConsumed() {
        for (auto& p : held) {
            uint64_t gone =
                std::min<uint64_t>(p.bytes.size(), consumed > p.position ? consumed - p.position : 0);
            p.bytes = p.bytes.subspan(static_cast<size_t>(gone));
            p.position += gone;
        }
        std::erase_if(held, [](const heldPiece& p) { return p.bytes.empty(); });
    }
};

// Amounts up to several blocks from 16 bits: the scale comes from the operation byte.
size_t amount(uint8_t op, uint16_t value) {
    static constexpr size_t scales[] = {1, 1, 7, 64};
    return static_cast<size_t>(value) * scales[(op >> 3) & 3] / ((op & 0x40) ? 256 : 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    chunkQueue queue;
    model m;
    std::vector<uint8_t> scratch;
    for (size_t at = 0; at + 3 <= size; at += 3) {
        const uint8_t op = data[at];
        const size_t n = amount(op, static_cast<uint16_t>(data[at + 1] << 8 | data[at + 2]));
        switch (op % 5) {
            case 0: {  // append n bytes
                size_t take = static_cast<size_t>(std::min<uint64_t>(n, mostQueued - m.size()));
                scratch.resize(take);
                for (size_t i = 0; i < take; ++i) scratch[i] = byteAt(m.appended + i);
                queue.append(scratch);
                m.appended += take;
                break;
            }
            case 1: {  // consume up to n bytes
                size_t take = static_cast<size_t>(std::min<uint64_t>(n, m.size()));
                queue.consume(take);
                m.consumed += take;
                m.dropConsumed();
                break;
            }
            case 2: {  // peek n bytes
                scratch.assign(static_cast<size_t>(std::min<uint64_t>(n, m.size() + 1)),
                               0);  // one past the end at most
                size_t got = queue.peek(scratch);
                check(got == std::min<uint64_t>(scratch.size(), m.size()));
                check(m.matches(std::span<const uint8_t>(scratch).first(got), m.consumed));
                break;
            }
            case 3: {  // the pieces from an offset, into up to eight slots
                size_t offset = m.size() == 0 ? 0 : n % (m.size() + 1);
                std::span<const uint8_t> slots[8];
                const size_t wanted = op % 8 + 1u;
                size_t count = queue.pieces(offset, std::span(slots).first(wanted));
                uint64_t position = m.consumed + offset;
                for (size_t i = 0; i < count; ++i) {
                    check(!slots[i].empty() && slots[i].size() <= chunkQueue::blockSize);
                    check(m.matches(slots[i], position));
                    m.held.push_back({slots[i], position});
                    position += slots[i].size();
                }
                check(position <= m.appended);
                // Fewer pieces than slots only when they reach the back.
                if (count < wanted) check(position == m.appended);
                break;
            }
            case 4:
                queue.clear();
                m.consumed = m.appended;
                m.held.clear();
                break;
        }
        check(queue.size() == m.size() && queue.empty() == (m.size() == 0));
        // Bytes handed out before stay where they were until consumed, however much was
        // appended since (a freed block is AddressSanitizer's to catch; a reused one shows
        // in the sampled bytes).
        if (m.held.size() > maxHeld) m.held.erase(m.held.begin(), m.held.end() - maxHeld);
        if (op % 5 == 0)
            for (const auto& p : m.held) check(m.sampleMatches(p.bytes, p.position));
    }
    return 0;
}
