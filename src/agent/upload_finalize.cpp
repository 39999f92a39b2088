// Finalizing an upload: hash what it holds and register the digest at the coordinator.

#include "src/agent/local_agent.hpp"
#include "src/coordinator/client.hpp"
#include "src/util/file_digest.hpp"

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
        std::filesystem::path path;
        {
            std::lock_guard lock(upload->mu);
            if (upload->finalized) return upload->meta;
            if (n < 0 || !upload->covers(n)) return error("upload has missing byte ranges");
            if (upload->file) {
                if (auto err = upload->file->sync()) return err;
            }
            path = upload->path;
            capability = upload->meta.Capability;
            code = upload->meta.Code;
        }
        auto hashed = fileHash(path, n);
        if (!hashed) return hashed.err();
        if (hashed->size < n) return error("upload file is shorter than reported");
        digest = hashed->sha256;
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
