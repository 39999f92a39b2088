#pragma once
// One offered file while its bytes arrive: from the website in parts at their offsets (in any
// order, in parallel, or again), or through a pipe straight to one receiver (a live upload).
// The record keeps which byte ranges it holds, the first failure, and the coordinator's record
// of the transfer. Writers record through recordWritten, admitPart and finishPart; receivers
// wait through waitReadable (bytes at a position), waitSizeKnown and waitFinal; the
// finalization is finalize. Its fields stay readable for tests and for whoever builds it
// before it is shared; once shared, only its own files (local_upload*.cpp) take its locks.
//
// Locking: `mu` guards every field. It is never held across a body read, a file or pipe write,
// hashing or a coordinator call, and never while taking the agent's lock (the agent's lock
// comes first). `changed` is broadcast whenever a waiter's condition may have changed: bytes
// recorded, the size known, a failure, the finalization.

#include "src/coordinator/transfer.hpp"
#include "src/files/files.hpp"
#include "src/files/sha256_hasher.hpp"
#include "src/sync/context.hpp"
#include "src/sync/pipe.hpp"
#include "src/util/error.hpp"

#include <sys/types.h>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace moravine {

// A half-open range [start, end) of wire positions.
struct byteRange {
    int64_t start = 0;
    int64_t end = 0;
    bool operator==(const byteRange&) const = default;
};

struct localUpload {
    // Serialises finalizations, so finishing twice registers the digest once. Held across
    // hashing and the coordinator call; taken before liveOrder and mu.
    std::mutex finalizing;
    std::mutex mu;
    std::condition_variable changed;

    transfer meta;                    // the create response, replaced by the finalize response
    std::filesystem::path path;       // the cache file; empty for a live upload
    std::vector<byteRange> ranges;    // sorted, merged, never touching, never empty
    std::set<int64_t> finishedParts;  // offsets of parts whose body arrived whole
    int expectedParts = 1;
    int64_t wireSize = 0;
    bool sizeKnown = false;
    std::string failed;  // the first failure's message; never cleared
    bool finalized = false;
    bool streaming = false;
    bool live = false;

    // Live uploads only.
    std::shared_ptr<pipeReader> liveReader;
    std::shared_ptr<pipeWriter> liveWriter;
    std::unique_ptr<sha256Hasher> liveHash;  // fed with what the pipe accepted, in order
    bool readerTaken = false;
    bool writerClosed = false;
    // Held across one live write, pipe then digest, so the digest sees the bytes in the
    // order the receiver read them even when two parts race. Taken before mu, never after.
    std::mutex liveOrder;

    // Cached uploads: the digest of the file's contiguous prefix, fed while parts still
    // arrive, so that finishing hashes only the rest and reads it while it is likely still
    // in the page cache. `prefixHashing` is held while bytes are read and fed (taken before
    // mu, after finalizing); the two counters are guarded by mu.
    std::mutex prefixHashing;
    sha256Hasher prefixHash;    // fed with exactly [0, prefixClaimed) whenever prefixHashing is free
    int64_t prefixClaimed = 0;  // where the prefix digest has read, or is reading, up to
    bool prefixStale = false;   // bytes were written inside the claimed prefix: hash the file whole

    // The cache file's descriptor is held only while someone writes or hashes it (see
    // cacheFile), so an agent with thousands of idle sessions holds no descriptor for them.
    // Guarded by fileMu, which is taken alone: nothing else is locked while it is held.
    std::mutex fileMu;
    std::weak_ptr<fileHandle> openFile;
    bool fileReleased = false;
    dev_t fileDevice = 0;
    ino_t fileInode = 0;

    // Makes the cache file at `at` (O_RDWR | createFlags, mode 0600), remembers which file it
    // is and closes it again; sets `path`. Call before the upload is shared. Errors: the open's.
    error createCacheFile(const std::filesystem::path& at, int createFlags);
    // The cache file open for reading and writing: the descriptor someone holds already, else
    // opened anew; it closes when the last holder lets go. The name is opened without
    // following a link and must still lead to the file createCacheFile made. Errors: "agent
    // stopped" after releaseCacheFile, the open's, "upload cache file was replaced".
    result<std::shared_ptr<fileHandle>> cacheFile();
    // The agent is stopping and deletes the file: no open from now on. Holders keep theirs.
    void releaseCacheFile();

    // Records [start, end); the caller holds mu.
    void addRange(int64_t start, int64_t end);
    // The end of the range that starts at 0, else 0; the caller holds mu.
    int64_t contiguousBytes() const;
    // One range from 0 reaching at least n; zero bytes are always covered, so an empty file
    // can be offered. The caller holds mu.
    bool covers(int64_t n) const;
    // Whether a part at offset 0 that declares its length sets the wire size: for every upload
    // but an identity upload of several parts, whose declared size is the whole file's while
    // its first part is one piece of it, and none once finalized, when the registered size is
    // final. The caller holds mu.
    bool sizeFollowsFirstPart() const;
    // The size no part may end past, when it is known: the finalized size, or an identity
    // upload's (declared, or taken from its part at offset 0). A compressed upload that is not
    // finished cannot know its size, so its parts are not judged. The caller holds mu.
    std::optional<int64_t> partLimit() const;
    // How far readers may read: the contiguous prefix, cut at the wire size once that size
    // binds (finalized, or known for an upload that is not streaming). The caller holds mu.
    int64_t readableBytes() const;

    // Feeds the prefix digest with what has become contiguous since, once that is at least
    // prefixDigestStep bytes; returns at once when another thread is feeding it. A read error
    // only marks the prefix stale (finishing then reads the file whole and reports it).
    void advancePrefixDigest();
    // The digest of the first n bytes of the cache file: the prefix digest plus the bytes it
    // lacks, or the whole file read again when the prefix is stale or reaches beyond n.
    // The caller holds prefixHashing. Errors: the file's, "upload file is shorter than reported".
    result<std::string> digestOfFirst(int64_t n);

    // What a reader of the cache file may go on with, at one moment.
    struct readState {
        int64_t readable = 0;  // readableBytes()
        int64_t wireSize = 0;
        std::string failed;
        bool finalized = false;
    };
    // Waits until bytes at `position` are readable, the upload has failed or is finalized, or
    // `until` has ended (null: it never does); nullopt when `until` ended first. Takes mu.
    std::optional<readState> waitReadable(int64_t position, const contextPtr& until);

    // What a receiver is answered with: the record with the wire size, how the body goes.
    struct offerState {
        transfer meta;  // Size is the wire size
        bool streaming = false;
        bool live = false;
        std::string failed;
    };
    // Waits until the size is known (or the body is chunked, so it need not be) or the upload
    // has failed. Takes mu.
    offerState waitSizeKnown();

    // How the upload ended: its failure, else the finalized digest.
    struct finalState {
        std::string failed;
        std::string sha256;
    };
    // Waits until the upload is finalized or has failed. Takes mu.
    finalState waitFinal();
    // The same without waiting: what is known now. Takes mu.
    finalState finalNow();

    // Whether `capability` is the transfer's, compared in constant time. Takes mu.
    bool admits(std::string_view capability);

    // How receivers read the upload; fixed once it is shared. Takes mu.
    struct readKind {
        bool live = false;
        bool streaming = false;
        std::filesystem::path path;
    };
    readKind kind();

    // Records `bytes`, just written at `offset`, and wakes the waiters. Bytes that land inside
    // the hashed prefix mark it stale. Bytes that extend it exactly, over nothing recorded
    // before, are hashed from `bytes` themselves, so the cache file is not read back for
    // them; once the contiguous prefix has run prefixDigestStep ahead of the digest anyway
    // (parts landing out of order), the digest is fed from the file. Takes prefixHashing
    // (only when free) and mu.
    void recordWritten(int64_t offset, std::span<const uint8_t> bytes);

    // What a part's request may do, decided when it arrives.
    struct partAdmission {
        int refusal = 0;  // 409: a live upload cannot seek; 400: the part ends past the size
        bool live = false;
        std::optional<int64_t> limit;  // partLimit()
    };
    // Judges a part at `offset` of the declared `length` (none: not declared); a part at
    // offset 0 that declares its length may set the wire size (sizeFollowsFirstPart). Takes mu.
    partAdmission admitPart(int64_t offset, std::optional<uint64_t> length);
    // Notes that the part at `offset` arrived whole. True when that completes an identity
    // upload (its expected parts all arrived); `wireSize` is then the size to finalize at.
    // Takes mu.
    bool finishPart(int64_t offset, int64_t& wireSize);

    // Finalizes the upload at `n` wire bytes, once: the digest of what it holds, registered
    // through `registerDigest(digest)`, whose record then replaces `meta`. A finalized upload
    // returns its record again without registering. Errors: "upload has missing byte ranges",
    // the file's, "upload file is shorter than reported", registerDigest's. A failure leaves
    // the upload as it was. Takes finalizing, then liveOrder or prefixHashing, then mu; never
    // holds mu across hashing or the registration.
    result<transfer> finalize(
        int64_t n, const std::function<result<transfer>(const std::string& digest)>& registerDigest);

    // The code, the capability and the contiguous byte count, read together. Takes mu.
    transfer record();
    int64_t contiguousNow();
    // The first failure's text, empty when there is none. Takes mu.
    std::string failure();
    // The reader end of a live upload, even when taken, to close it. Takes mu.
    std::shared_ptr<pipeReader> liveReaderEnd();

    // Records the first failure and wakes every waiter; a live upload's writer end is closed
    // with it so the receiver's read fails. An empty error does nothing. Takes mu.
    void fail(const error& why);

    // The reader end of a live upload, once: "live transfer has already been opened" for a
    // second receiver, "live stream is unavailable" for an upload that is not live. Takes mu.
    result<std::shared_ptr<pipeReader>> takeLiveReader();
    // Ends a live upload's data normally; nothing for a cached upload or a closed writer.
    error closeLiveWriter();
};

// How far the contiguous prefix must grow before a writer stops to feed the prefix digest.
inline constexpr int64_t prefixDigestStep = 4 << 20;

// A new live upload (not yet registered anywhere): `expectedParts` parts, the declared wire
// size, and the coordinator's record.
std::shared_ptr<localUpload> newLiveUpload(int expectedParts, int64_t wireSize, const transfer& record);

}  // namespace moravine
