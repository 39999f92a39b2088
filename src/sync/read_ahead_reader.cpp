/*
 * Runs a producer thread that fills a ring from the source while the consumer drains it. readPos_
 * and writePos_ only grow: their difference is the number of unread bytes, and each modulo the
 * ring size is an index. The consumer takes bytes through acquire and gives the room back through
 * release, either at once in read or on the next call after lend.
 */
#include "src/sync/read_ahead_reader.hpp"

#include <algorithm>
#include <cstring>

namespace moravine {

namespace {

// What a reader reports after stop(): the data was not taken to its end.
const error& stoppedReading() {
    static const error e("read-ahead stopped");
    return e;
}

}  // namespace

// Zero sizes count as 1, so the ring is never empty and the modulo by its size stays defined.
readAheadReader::readAheadReader(byteReader& source, options opts)
    : source_(source),
      opts_(std::move(opts)),
      ring_(std::max<size_t>(opts_.pieceSize, 1) * std::max<size_t>(opts_.pieces, 1)),
      thread_([this] { run(); }) {}

readAheadReader::~readAheadReader() {
    stop();
}

void readAheadReader::run() {
    const uint64_t capacity = ring_.size();
    const size_t pieceSize = std::max<size_t>(opts_.pieceSize, 1);
    // -1 means no limit; a negative limit counts as 0 and ends the data before the source is
    // touched.
    int64_t left = opts_.limit ? std::max<int64_t>(*opts_.limit, 0) : -1;
    std::unique_lock lock(mu_);
    for (;;) {
        if (left == 0) {
            finished_ = true;
            end_ = endOfData();
            changed_.notify_all();
            return;
        }
        // Set and tested under mu_, so release can skip the notify when nobody waits, without
        // losing a wakeup.
        producerWaiting_ = true;
        changed_.wait(lock, [&] { return stopping_ || writePos_ - readPos_ < capacity; });
        producerWaiting_ = false;
        if (stopping_) return;
        // Free room from the write position up to the ring's end or the consumer's bytes.
        const uint64_t at = writePos_ % capacity;
        // With a ring of 12, writePos_ 10 and readPos_ 5, 7 bytes are free but only 2 lie before
        // the ring's end; the next round continues at index 0.
        size_t room = static_cast<size_t>(std::min(capacity - at, capacity - (writePos_ - readPos_)));
        room = std::min(room, pieceSize);
        if (left > 0) room = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(room), left));
        lock.unlock();
        // The consumer never touches bytes at or beyond writePos_, so this read needs no lock.
        ioResult got = source_.read({ring_.data() + at, room});
        lock.lock();
        const size_t n = std::min(got.count, room);
        writePos_ += n;
        if (left > 0) left -= static_cast<int64_t>(n);
        // Bytes that came with the error are already counted, so the consumer gets them before the
        // end.
        if (got.err) {
            finished_ = true;
            end_ = got.err;
            changed_.notify_all();
            return;
        }
        if (n > 0 && consumerWaiting_) changed_.notify_all();
    }
}

readAheadReader::piece readAheadReader::acquire(size_t most) {
    const uint64_t capacity = ring_.size();
    std::unique_lock lock(mu_);
    if (stopping_) return {{}, finished_ ? end_ : stoppedReading()};
    consumerWaiting_ = true;
    changed_.wait(lock, [&] { return writePos_ > readPos_ || finished_; });
    consumerWaiting_ = false;
    if (writePos_ > readPos_) {
        const uint64_t at = readPos_ % capacity;
        // Stops at the ring's end: with a ring of 12, readPos_ 10 and writePos_ 15, this gives 2
        // bytes and the next call 3.
        const size_t n = static_cast<size_t>(std::min<uint64_t>({capacity - at, writePos_ - readPos_, most}));
        return {{ring_.data() + at, n}, {}};
    }
    error end = end_;
    lock.unlock();
    // The thread's last step was to record the end; the source is the consumer's again.
    if (!joined_ && thread_.joinable()) thread_.join();
    joined_ = true;
    return {{}, end};
}

void readAheadReader::release(size_t n) {
    if (n == 0) return;
    std::lock_guard lock(mu_);
    readPos_ += n;
    passed_ += static_cast<int64_t>(n);
    if (producerWaiting_) changed_.notify_all();
}

readAheadReader::piece readAheadReader::lend() {
    // The previous piece is freed only now, so the producer could not overwrite it while the
    // consumer held it.
    release(lent_);
    lent_ = 0;
    piece p = acquire(std::max<size_t>(opts_.pieceSize, 1));
    lent_ = p.bytes.size();
    return p;
}

ioResult readAheadReader::read(std::span<uint8_t> buffer) {
    release(lent_);
    lent_ = 0;
    if (buffer.empty()) return {};
    piece p = acquire(buffer.size());
    if (p.bytes.empty()) return {0, p.err};
    std::memcpy(buffer.data(), p.bytes.data(), p.bytes.size());
    release(p.bytes.size());
    return {p.bytes.size(), {}};
}

void readAheadReader::stop() {
    bool interrupt = false;
    {
        std::lock_guard lock(mu_);
        if (!stopping_) {
            stopping_ = true;
            interrupt = !finished_;
            changed_.notify_all();
        }
    }
    // Called without mu_, which the reading thread needs to record its source read once that is
    // woken.
    if (interrupt && opts_.interrupt) opts_.interrupt();
    if (!joined_ && thread_.joinable()) thread_.join();
    joined_ = true;
    // The lent piece is forgotten, not released, so passed() leaves it out.
    lent_ = 0;
}

}  // namespace moravine
