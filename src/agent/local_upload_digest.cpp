// An upload's digest: the running digest of a cached upload's contiguous prefix, and the
// finalization that completes it (or takes a live upload's) and has it registered.

#include "src/agent/local_upload.hpp"
#include "src/files/file_digest.hpp"
#include "src/util/io.hpp"

#include <algorithm>
#include <vector>

namespace moravine {

namespace {

// Feeds [from, to) of the file to the hasher; the bytes fed, short only at the file's end.
result<int64_t> feed(sha256Hasher& hasher, fileHandle& file, int64_t from, int64_t to) {
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(to - from, copyBufferSize)));
    int64_t at = from;
    while (at < to) {
        const auto want =
            static_cast<size_t>(std::min<int64_t>(to - at, static_cast<int64_t>(buffer.size())));
        auto n = file.readAt({buffer.data(), want}, at);
        if (!n) return n.err();
        if (*n == 0) break;
        hasher.update({buffer.data(), *n});
        at += static_cast<int64_t>(*n);
    }
    return at - from;
}

}  // namespace

void localUpload::advancePrefixDigest() {
    std::unique_lock hashing(prefixHashing, std::try_to_lock);
    if (!hashing) return;
    // The writer that called holds the file open: this shares its descriptor.
    auto source = cacheFile();
    if (!source) return;
    for (;;) {
        int64_t from = 0;
        int64_t to = 0;
        {
            std::lock_guard lock(mu);
            if (prefixStale || finalized || !failed.empty()) return;
            from = prefixClaimed;
            to = contiguousBytes();
            if (to - from < prefixDigestStep) return;
            // Claimed before reading: a write that lands in [0, to) from now on marks the
            // prefix stale, so the digest never mixes old bytes with new ones unnoticed.
            prefixClaimed = to;
        }
        auto fed = feed(prefixHash, **source, from, to);
        if (!fed || *fed != to - from) {
            std::lock_guard lock(mu);
            prefixStale = true;
            return;
        }
    }
}

result<std::string> localUpload::digestOfFirst(int64_t n) {
    auto source = cacheFile();
    if (!source) return source.err();
    int64_t from = 0;
    bool whole = false;
    {
        std::lock_guard lock(mu);
        from = prefixClaimed;
        whole = prefixStale || from > n;
    }
    if (whole) {
        auto hashed = fileHash(path, n);
        if (!hashed) return hashed.err();
        if (hashed->size < n) return error("upload file is shorter than reported");
        return hashed->sha256;
    }
    {
        // From here the prefix digest covers [0, n): a later write inside it (a part sent
        // again after a failed finish) marks it stale like any other.
        std::lock_guard lock(mu);
        prefixClaimed = n;
    }
    auto fed = feed(prefixHash, **source, from, n);
    if (!fed || *fed != n - from) {
        std::lock_guard lock(mu);
        prefixStale = true;
        if (!fed) return fed.err();
        return error("upload file is shorter than reported");
    }
    // Left as it was, so finishing again after a failed registration gives the same digest.
    return prefixHash.currentHexDigest();
}

result<transfer> localUpload::finalize(
    int64_t n, const std::function<result<transfer>(const std::string& digest)>& registerDigest) {
    std::lock_guard serial(finalizing);
    std::string digest;
    if (live) {
        // No live write may be between its pipe write and its digest update now.
        std::lock_guard order(liveOrder);
        std::lock_guard lock(mu);
        if (finalized) return meta;
        if (n < 0 || !covers(n)) return error("upload has missing byte ranges");
        digest = liveHash->currentHexDigest();
    } else {
        // A writer still feeding the prefix digest finishes first.
        std::lock_guard hashing(prefixHashing);
        {
            std::lock_guard lock(mu);
            if (finalized) return meta;
            if (n < 0 || !covers(n)) return error("upload has missing byte ranges");
        }
        // Outside mu: receivers reading the cache meanwhile need not wait for the disk. Held
        // until the digest is done, which then reads through the same descriptor.
        auto file = cacheFile();
        if (!file) return file.err();
        if (auto err = (*file)->sync()) return err;
        auto hashed = digestOfFirst(n);
        if (!hashed) return hashed.err();
        digest = std::move(*hashed);
    }

    auto registered = registerDigest(digest);
    if (!registered) return registered.err();

    std::lock_guard lock(mu);
    meta = *registered;
    wireSize = n;
    sizeKnown = true;
    finalized = true;
    changed.notify_all();
    return meta;
}

}  // namespace moravine
