/*
 * Passes bytes from a writing thread to a reading one without a buffer between them. Both ends
 * share one pipeState: write publishes a view of the caller's bytes and sleeps, read copies from
 * that view and shrinks it, and the writer wakes once it is empty or an end closes.
 */
#include "src/sync/pipe.hpp"

#include <algorithm>
#include <cstring>

namespace moravine {

const error& closedPipe() {
    static const error e(syncErrc::closedPipe);
    return e;
}

class pipeState {
public:
    ioResult read(std::span<uint8_t> buffer) {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return readerClosed_ || writerClosed_ || !pending_.empty(); });
        if (readerClosed_) return {0, closedPipe()};
        // Bytes still pending are served before the writer's end is reported.
        if (pending_.empty()) return {0, writerError_ ? writerError_ : endOfData()};
        const size_t n = std::min(buffer.size(), pending_.size());
        std::memcpy(buffer.data(), pending_.data(), n);
        pending_ = pending_.subspan(n);
        // A part-taken write stays asleep: 10 bytes read through a 4-byte buffer go as 4, 4 and 2,
        // and only the third read wakes the writer.
        if (pending_.empty()) changed_.notify_all();
        return {n, {}};
    }

    ioResult write(std::span<const uint8_t> bytes) {
        // One write at a time: a second writer waits here until the first is taken whole.
        std::lock_guard serial(writeMu_);
        std::unique_lock lock(mu_);
        if (writerClosed_) return {0, closedPipe()};
        if (readerClosed_) return {0, readerError_};
        if (bytes.empty()) return {};
        // Only a view: the caller's memory must stay valid until this call returns, which is why
        // it waits below.
        pending_ = bytes;
        changed_.notify_all();
        changed_.wait(lock, [&] { return pending_.empty() || readerClosed_ || writerClosed_; });
        const size_t taken = bytes.size() - pending_.size();
        // Drops any untaken rest, or a later read would copy from memory the caller may have
        // freed.
        pending_ = {};
        if (taken == bytes.size()) return {taken, {}};
        return {taken, readerClosed_ ? readerError_ : closedPipe()};
    }

    void closeReader(const error& why) {
        std::lock_guard lock(mu_);
        if (readerClosed_) return;
        readerClosed_ = true;
        // Never left empty, since a write cut short would otherwise return without an error.
        readerError_ = why ? why : closedPipe();
        changed_.notify_all();
    }

    void closeWriter(const error& why) {
        std::lock_guard lock(mu_);
        if (writerClosed_) return;
        writerClosed_ = true;
        writerError_ = why;
        changed_.notify_all();
    }

private:
    std::mutex writeMu_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::span<const uint8_t> pending_;  // the untaken rest of the current write; guarded by mu_
    bool readerClosed_ = false;
    bool writerClosed_ = false;
    error readerError_;  // what writers get once the reader is closed
    error writerError_;  // what the reader gets once the data ends; empty: endOfData()
};

ioResult pipeReader::read(std::span<uint8_t> buffer) {
    // Without this, an empty read would wait for a writer only to take nothing.
    if (buffer.empty()) return {};
    return state_->read(buffer);
}

void pipeReader::close(const error& why) {
    state_->closeReader(why);
}

ioResult pipeWriter::write(std::span<const uint8_t> bytes) {
    return state_->write(bytes);
}

void pipeWriter::close(const error& why) {
    state_->closeWriter(why);
}

pipeEnds makePipe() {
    auto state = std::make_shared<pipeState>();
    return {std::make_shared<pipeReader>(state), std::make_shared<pipeWriter>(state)};
}

}  // namespace moravine
