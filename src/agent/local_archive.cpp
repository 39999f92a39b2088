// Selection archives: begin (register the transfer, open the writer chain), one entry per
// file, finish (end the tar and gzip streams, finalize the transfer).

#include "src/agent/local_archive.hpp"

#include "p2p/blocking/host.hpp"
#include "src/agent/body_copy_buffers.hpp"
#include "src/agent/local_agent.hpp"
#include "src/agent/tracked_upload_writer.hpp"
#include "src/agent/transfer_cache.hpp"
#include "src/archive/archive_entry.hpp"
#include "src/coordinator/client.hpp"
#include "src/coordinator/random.hpp"
#include "src/peer/routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <vector>

namespace moravine {

namespace {

// Records the archive's first failure and fails its session, so receivers abort. The
// caller holds the archive's lock.
void failArchive(localArchive& archive, const error& why) {
    if (archive.failed.empty()) archive.failed = why.text();
    // Called with the archive's lock held, this takes the upload's lock inside it, which is the
    // agreed lock order. On a live session it also closes the pipe with `why`; a second failure
    // changes neither text.
    archive.upload->fail(why);
}

// The body ended before its declared length: cleanly, or cut by the client going away.
bool isEarlyEnd(const error& err) {
    return isEndOfData(err) || isUnexpectedEnd(err);
}

}  // namespace

// The arguments are checked and the addresses built before the coordinator is contacted, so those
// refusals leave nothing registered. The archive is private to this thread until the last step,
// which is why its fields and its session's are set without a lock.
result<std::shared_ptr<localArchive>> beginArchive(localAgent& agent, const contextPtr& ctx,
                                                   const std::string& wanted, int64_t selectedSize,
                                                   bool compress, bool live) {
    const std::string name = archiveFileName(wanted);
    if (selectedSize < 0) return error("invalid selected size");

    auto addresses = advertisedAddresses(*agent.host, agent.relayAddr);
    if (!addresses) return addresses.err();
    transferCreate create;
    create.PeerID = agent.host->id().toString();
    create.Addresses = std::move(*addresses);
    create.Name = name;
    create.Size = 0;  // known only at the end
    create.Encoding = compress ? "gzip" : "identity";
    create.OriginalSize = selectedSize;
    transfer record;
    if (auto err = postJSON(ctx, agent.coordinator + "/v1/transfers", create, record)) return err;

    auto archive = std::make_shared<localArchive>();
    archive->id = randomToken().substr(0, 32);
    archive->name = name;
    archive->compress = compress;
    if (live) {
        archive->upload = newLiveUpload(1, 0, record);
        archive->destination = std::make_unique<liveUploadWriter>(archive->upload);
    } else {
        archive->path = agent.dataDir / archivesFolderName / (archive->id + ".wire");
        auto upload = std::make_shared<localUpload>();
        // O_EXCL makes an id whose file already exists an error instead of writing over another
        // archive's bytes.
        if (auto err = upload->createCacheFile(archive->path, O_CREAT | O_EXCL)) return err;
        upload->meta = record;
        upload->expectedParts = 1;
        upload->wireSize = 0;
        upload->sizeKnown = false;
        // Receivers may read everything contiguous while this is set. With 500 bytes written,
        // readableBytes() gives 500; capped by the wire size of 0 it would give none. It also lets
        // waitSizeKnown() return at once.
        upload->streaming = true;
        archive->upload = std::move(upload);
        archive->destination = std::make_unique<positionalFileWriter>(archive->upload, 0);
    }
    // Each writer is handed the next one by reference. The objects sit behind pointers in the
    // archive, and members are destroyed in reverse order, so a writer goes before the one it
    // writes into.
    archive->tracked = std::make_unique<trackedUploadWriter>(archive->upload, *archive->destination, 0);
    byteWriter* tarDestination = archive->tracked.get();
    if (compress) {
        auto gzipper = newPackageGzipWriter(*archive->tracked);
        if (!gzipper) {
            // The archive is not in the registry yet, so nothing else would find this file or end
            // this pipe.
            if (!live) ::unlink(archive->path.c_str());
            if (live) archive->upload->liveWriter->close(gzipper.err());
            return gzipper.err();
        }
        archive->gzipper = std::move(*gzipper);
        tarDestination = archive->gzipper.get();
    }
    archive->writer = std::make_unique<tarWriter>(*tarDestination);

    // Comes last because other threads can find the archive and its session from here on, and need
    // the whole chain in place.
    agent.addArchive(archive);
    return archive;
}

void localArchive::stop(const error& why, std::chrono::steady_clock::duration wait) {
    // Must precede the lock: an entry blocked in the pipe holds `mu`, and would otherwise use up
    // the whole wait.
    if (upload->live) upload->fail(why);
    std::unique_lock lock(mu, wait);
    if (!lock.owns_lock() || closed) return;
    // Tar closes first, since its closing blocks still pass through gzip. Errors are dropped
    // because the agent is stopping.
    writer->close();
    if (gzipper) gzipper->close();
    closed = true;
}

// Everything that can be refused is checked before the header is written. From the header on, the
// stream has promised `entry.size` bytes, so any failure spoils the whole archive.
result<int64_t> addArchiveEntry(localAgent& agent, const std::shared_ptr<localArchive>& archive,
                                http::request& r) {
    auto path = normalizeArchiveEntry(r.query("path"));
    if (!path) return path.err();

    std::lock_guard lock(archive->mu);
    if (archive->closed) return error("archive is already finished");
    if (!archive->failed.empty()) return error(archive->failed);
    // Compared in normalized form, so two spellings that normalize to the same path count as
    // duplicates.
    if (archive->entries.contains(*path)) return error("duplicate archive path");
    const auto declared = r.contentLength();
    // The tar header precedes the data, so the size must be known now and fit a signed 64-bit
    // number. Zero is allowed: the copy loop is skipped and the entry is empty.
    if (!declared || *declared > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return error("file size is required");

    // The cache file stays open for this entry's writes and closes after them.
    std::shared_ptr<fileHandle> held;
    if (!archive->path.empty()) {
        auto file = archive->upload->cacheFile();
        if (!file) return file.err();
        held = std::move(*file);
    }

    tarEntry entry;
    entry.name = *path;
    entry.size = static_cast<int64_t>(*declared);
    entry.mtime = archiveModifiedSeconds(r.query("modified"));
    if (auto err = archive->writer->writeHeader(entry)) {
        failArchive(*archive, err);
        return err;
    }

    // An entry may rightly pause (a live archive waits on its receiver), and only this
    // machine's own website reaches this route: no silence limit on its body.
    r.setBodySilenceLimit(std::chrono::steady_clock::duration::zero());
    bodyCopyBuffer buffer(agent.bodyBuffers);
    int64_t copied = 0;
    while (copied < entry.size) {
        std::span<uint8_t> space = buffer.space();
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(entry.size - copied, static_cast<int64_t>(space.size())));
        ioResult got = r.body().read(space.first(want));
        buffer.noteRead(got.count);
        // A read may bring bytes together with an error, so the bytes are written before the error
        // is looked at.
        if (got.count > 0) {
            ioResult put = archive->writer->write({space.data(), got.count});
            copied += static_cast<int64_t>(put.count);
            // A short write without an error must count as one: if 1000 bytes were read and 600
            // written, the next read would overwrite the other 400.
            error err = put.err ? put.err : (put.count < got.count ? shortWrite() : error());
            if (err) {
                failArchive(*archive, err);
                return err;
            }
        }
        if (got.err) {
            // An end that arrives with the last bytes is no failure; the count after the loop
            // decides.
            if (isEarlyEnd(got.err)) break;
            failArchive(*archive, got.err);
            return got.err;
        }
    }
    // With 1000 bytes declared and 600 received, a reader of the tar would take the next header
    // for file data, so the archive cannot go on.
    if (copied < entry.size) {
        error early("file upload ended early");
        failArchive(*archive, early);
        return early;
    }
    // Every byte of this file reaches the session now, not with the next file.
    if (archive->gzipper) {
        if (auto err = archive->gzipper->flush()) {
            failArchive(*archive, err);
            return err;
        }
    }
    archive->entries.insert(*path);
    return copied;
}

// Works in two phases: the streams are ended under the archive's lock, then the transfer is
// finalized without it, so hashing and the coordinator's answer hold up nobody waiting for that
// lock.
result<archiveFinished> finishArchive(localAgent& agent, const contextPtr& ctx,
                                      const std::shared_ptr<localArchive>& archive) {
    {
        std::lock_guard lock(archive->mu);
        if (archive->closed) return error("archive is already finished");
        if (!archive->failed.empty()) return error(archive->failed);
        // This refusal leaves the archive open: an entry can still be added and finish called
        // again.
        if (archive->entries.empty()) return error("archive has no files");
        // The closing blocks go into the cache file through one descriptor.
        std::shared_ptr<fileHandle> held;
        if (!archive->path.empty()) {
            auto file = archive->upload->cacheFile();
            if (!file) return file.err();
            held = std::move(*file);
        }
        // Each close pushes its last bytes into the next stage, so the order is tar, gzip, pipe.
        // The first error skips the remaining closes, and failing the session then ends a live
        // pipe with that error.
        error err = archive->writer->close();
        if (!err && archive->gzipper) err = archive->gzipper->close();
        if (!err) err = archive->upload->closeLiveWriter();
        if (err) {
            failArchive(*archive, err);
            return err;
        }
        // Set before the lock is released, so a late entry or a second finish is refused while the
        // finalization runs.
        archive->closed = true;
    }
    // Read only after the closes, so the tar's closing blocks and the gzip trailer are counted.
    // The chain writes in sequence from offset 0, so the contiguous length is the whole output.
    const int64_t wireSize = archive->upload->contiguousNow();
    auto finalized = agent.finalizeUpload(ctx, archive->upload, wireSize);
    if (!finalized) {
        // Wakes receivers waiting in waitFinal(), which would otherwise wait for a digest that is
        // not coming.
        archive->upload->fail(finalized.err());
        return finalized.err();
    }
    agent.removeArchive(archive->id);
    return archiveFinished{*finalized, wireSize};
}

}  // namespace moravine
