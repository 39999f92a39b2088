#include "src/archive/parallel_gzip_writer.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace moravine {

namespace {

// Deflate looks back at most this far, so a longer dictionary would be wasted.
constexpr size_t dictionarySize = 32768;

// A gzip header without a name or a time; XFL 4 says "fastest", OS 3 says Unix.
constexpr uint8_t gzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 3};
// A final fixed-Huffman block holding only its end-of-block code: ends the deflate stream
// after blocks that each ended with a sync flush.
constexpr uint8_t finalEmptyBlock[2] = {0x03, 0x00};

unsigned usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void putLittleEndian32(uint8_t* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

struct packageGzipWriter::block {
    std::vector<uint8_t> dictionary;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
    size_t outputSize = 0;
    uint32_t crc = 0;
    bool done = false;
    error err;
};

namespace {

// Compresses one block into a byte-aligned, non-final piece of a deflate stream. `levelBuf`
// is the worker's scratch space for ISA-L's level 1.
void compressBlock(std::vector<uint8_t>& levelBuf, const std::vector<uint8_t>& dict,
                   const std::vector<uint8_t>& input, std::vector<uint8_t>& output, size_t& outputSize,
                   uint32_t& crc, error& err) {
    crc = crc32_gzip_refl(0, input.data(), input.size());
    isal_zstream s;
    isal_deflate_init(&s);
    s.level = 1;
    s.level_buf = levelBuf.data();
    s.level_buf_size = static_cast<uint32_t>(levelBuf.size());
    s.flush = SYNC_FLUSH;
    s.end_of_stream = 0;
    s.gzip_flag = IGZIP_DEFLATE;
    if (!dict.empty() && isal_deflate_set_dict(&s, const_cast<uint8_t*>(dict.data()),
                                               static_cast<uint32_t>(dict.size())) != COMP_OK) {
        err = error("gzip: dictionary refused");
        return;
    }
    // Incompressible input grows by a few bytes per stored block; this leaves ample room.
    const size_t bound = input.size() + input.size() / 8 + 1024;
    if (output.size() < bound) output.resize(bound);
    s.next_in = const_cast<uint8_t*>(input.data());
    s.avail_in = static_cast<uint32_t>(input.size());
    s.next_out = output.data();
    s.avail_out = static_cast<uint32_t>(output.size());
    // Each call either consumes input or fills the output; the output is grown when full,
    // so a bounded number of rounds finishes any block.
    for (int round = 0; round < 64; ++round) {
        if (int rc = isal_deflate(&s); rc != COMP_OK) {
            err = error("gzip: deflate failed (" + std::to_string(rc) + ")");
            return;
        }
        if (s.avail_in == 0 && s.internal_state.state == ZSTATE_NEW_HDR) {
            outputSize = s.total_out;
            return;
        }
        if (s.avail_out == 0) {
            output.resize(output.size() * 2);
            s.next_out = output.data() + s.total_out;
            s.avail_out = static_cast<uint32_t>(output.size() - s.total_out);
        }
    }
    err = error("gzip: deflate did not finish a block");
}

}  // namespace

packageGzipWriter::packageGzipWriter(byteWriter& destination, size_t blockSize)
    : destination_(destination), blockSize_(blockSize) {}

packageGzipWriter::~packageGzipWriter() {
    stopWorkers();
}

error packageGzipWriter::start(unsigned workers) {
    if (blockSize_ == 0 || blockSize_ > UINT32_MAX / 2) return error("gzip: invalid block size");
    if (workers == 0) workers = usableProcessors();
    // Two blocks per worker: one compressing while the previous one is written out.
    maxInFlight_ = 2 * static_cast<size_t>(workers);
    try {
        for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { workerLoop(); });
    } catch (const std::system_error& e) {
        stopWorkers();
        return error(std::string("gzip: start workers: ") + e.what());
    }
    return {};
}

void packageGzipWriter::stopWorkers() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
}

void packageGzipWriter::workerLoop() {
    std::vector<uint8_t> levelBuf(ISAL_DEF_LVL1_DEFAULT);
    for (;;) {
        block* b = nullptr;
        {
            std::unique_lock lock(mu_);
            work_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) return;
            b = pending_.front();
            pending_.pop_front();
        }
        size_t outputSize = 0;
        uint32_t crc = 0;
        error err;
        compressBlock(levelBuf, b->dictionary, b->input, b->output, outputSize, crc, err);
        {
            std::lock_guard lock(mu_);
            b->outputSize = outputSize;
            b->crc = crc;
            b->err = err;
            b->done = true;
        }
        done_.notify_all();
    }
}

error packageGzipWriter::emit(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return {};
    if (!headerWritten_) {
        headerWritten_ = true;
        ioResult r = destination_.write(gzipHeader);
        totalOut_ += r.count;
        if (r.err) return r.err;
    }
    ioResult r = destination_.write(bytes);
    totalOut_ += r.count;
    if (r.err) return r.err;
    if (r.count < bytes.size()) return shortWrite();
    return {};
}

error packageGzipWriter::submit() {
    if (!current_ || current_->input.empty()) return {};
    std::unique_ptr<block> b = std::move(current_);
    b->dictionary = history_;
    // The next block's dictionary: the last 32 KiB of everything up to the end of this one.
    if (b->input.size() >= dictionarySize) {
        history_.assign(b->input.end() - dictionarySize, b->input.end());
    } else {
        history_.insert(history_.end(), b->input.begin(), b->input.end());
        if (history_.size() > dictionarySize)
            history_.erase(history_.begin(), history_.end() - static_cast<ptrdiff_t>(dictionarySize));
    }
    {
        std::lock_guard lock(mu_);
        b->done = false;
        pending_.push_back(b.get());
    }
    inFlight_.push_back(std::move(b));
    work_.notify_one();
    while (inFlight_.size() > maxInFlight_) {
        if (auto err = drainOldest()) return err;
    }
    return {};
}

error packageGzipWriter::drainOldest() {
    block* b = inFlight_.front().get();
    {
        std::unique_lock lock(mu_);
        done_.wait(lock, [b] { return b->done; });
    }
    std::unique_ptr<block> finished = std::move(inFlight_.front());
    inFlight_.pop_front();
    if (finished->err) return finished->err;
    crc_ = static_cast<uint32_t>(
        crc32_combine(crc_, finished->crc, static_cast<z_off_t>(finished->input.size())));
    error err = emit({finished->output.data(), finished->outputSize});
    finished->input.clear();
    finished->dictionary.clear();
    spare_.push_back(std::move(finished));
    return err;
}

ioResult packageGzipWriter::write(std::span<const uint8_t> bytes) {
    if (closed_) return {0, error("gzip writer is closed")};
    if (err_) return {0, err_};
    size_t taken = 0;
    while (taken < bytes.size()) {
        if (!current_) {
            if (!spare_.empty()) {
                current_ = std::move(spare_.back());
                spare_.pop_back();
            } else {
                current_ = std::make_unique<block>();
            }
            current_->input.reserve(blockSize_);
        }
        size_t n = std::min(bytes.size() - taken, blockSize_ - current_->input.size());
        current_->input.insert(current_->input.end(), bytes.begin() + static_cast<ptrdiff_t>(taken),
                               bytes.begin() + static_cast<ptrdiff_t>(taken + n));
        taken += n;
        totalIn_ += n;
        if (current_->input.size() == blockSize_) {
            if ((err_ = submit())) return {taken, err_};
        }
    }
    return {taken, {}};
}

error packageGzipWriter::flush() {
    if (closed_) return error("gzip writer is closed");
    if (err_) return err_;
    if ((err_ = submit())) return err_;
    while (!inFlight_.empty()) {
        if ((err_ = drainOldest())) return err_;
    }
    return {};
}

error packageGzipWriter::close() {
    if (closed_) return closeResult_;
    error err = flush();
    closed_ = true;
    if (!err) {
        // An empty stream still needs its header.
        if (!headerWritten_) {
            headerWritten_ = true;
            ioResult r = destination_.write(gzipHeader);
            totalOut_ += r.count;
            err = r.err;
        }
    }
    if (!err) {
        uint8_t tail[2 + 8];
        std::memcpy(tail, finalEmptyBlock, 2);
        putLittleEndian32(tail + 2, crc_);
        putLittleEndian32(tail + 6, static_cast<uint32_t>(totalIn_));  // ISIZE is the size modulo 2^32
        ioResult r = destination_.write(tail);
        totalOut_ += r.count;
        err = r.err;
    }
    stopWorkers();
    // Blocks still in flight after a failure are only dropped.
    inFlight_.clear();
    closeResult_ = err;
    if (err && !err_) err_ = err;
    return err;
}

result<std::unique_ptr<packageGzipWriter>> newPackageGzipWriter(byteWriter& destination, size_t blockSize,
                                                                unsigned workers) {
    std::unique_ptr<packageGzipWriter> w(new packageGzipWriter(destination, blockSize));
    // Nothing has been written yet, and a failed start has stopped the workers it made.
    if (auto err = w->start(workers)) return err;
    return w;
}

}  // namespace moravine
