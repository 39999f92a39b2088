// Finalizing an upload: complete the digest of what it holds and register it at the coordinator.

#include "src/agent/local_agent.hpp"
#include "src/coordinator/client.hpp"

namespace moravine {

result<transfer> localAgent::finalizeUpload(const contextPtr& ctx, const std::shared_ptr<localUpload>& upload,
                                            int64_t n) {
    std::lock_guard serial(upload->finalizing);
    std::string digest;
    std::string capability;
    std::string code;
    if (upload->live) {
        // No live write may be between its pipe write and its digest update now.
        std::lock_guard order(upload->liveOrder);
        std::lock_guard lock(upload->mu);
        if (upload->finalized) return upload->meta;
        if (n < 0 || !upload->covers(n)) return error("upload has missing byte ranges");
        digest = upload->liveHash->currentHexDigest();
        capability = upload->meta.Capability;
        code = upload->meta.Code;
    } else {
        // A writer still feeding the prefix digest finishes first.
        std::lock_guard hashing(upload->prefixHashing);
        {
            std::lock_guard lock(upload->mu);
            if (upload->finalized) return upload->meta;
            if (n < 0 || !upload->covers(n)) return error("upload has missing byte ranges");
            capability = upload->meta.Capability;
            code = upload->meta.Code;
        }
        // Outside mu: receivers reading the cache meanwhile need not wait for the disk. Held
        // until the digest is done, which then reads through the same descriptor.
        auto file = upload->cacheFile();
        if (!file) return file.err();
        if (auto err = (*file)->sync()) return err;
        auto hashed = upload->digestOfFirst(n);
        if (!hashed) return hashed.err();
        digest = std::move(*hashed);
    }

    transferFinalize body;
    body.Capability = capability;
    body.SHA256 = digest;
    body.Size = n;
    transfer finalized;
    if (auto err = postJSON(ctx, coordinator + "/v1/transfers/" + code + "/finalize", body, finalized))
        return err;

    std::lock_guard lock(upload->mu);
    upload->meta = finalized;
    upload->wireSize = n;
    upload->sizeKnown = true;
    upload->finalized = true;
    upload->changed.notify_all();
    return finalized;
}

}  // namespace moravine
