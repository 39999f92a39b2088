// Finalizing an upload: complete the digest of what it holds and have it registered.

#include "src/agent/local_upload.hpp"

namespace moravine {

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
