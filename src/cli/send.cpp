#include "src/cli/send.hpp"

#include "src/cli/progress.hpp"
#include "src/cli/selection.hpp"
#include "src/coordinator/client.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/files/file_digest.hpp"
#include "src/files/file_reader.hpp"
#include "src/files/files.hpp"
#include "src/files/sha256_hasher.hpp"
#include "src/peer/peer_host.hpp"
#include "src/peer/routes.hpp"
#include "src/peer/transfer_request.hpp"
#include "src/protocol/frame.hpp"
#include "src/protocol/messages.hpp"
#include "src/sync/context.hpp"
#include "src/transfer/serve.hpp"
#include "src/util/console.hpp"
#include "src/util/constant_time.hpp"
#include "src/util/debug_flag.hpp"
#include "src/util/flags.hpp"
#include "src/util/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace moravine {

namespace {

// Answers an accepted or refused request; the caller closes the stream afterwards.
void answer(const sendOffer& offer, const wire::streamRequest& request, peerStream& stream) {
    wire::streamResponse response;
    if (!constantTimeEqual(request.Capability, offer.capability)) {
        response.Error = "invalid transfer permission";
        wire::writeFrame(stream, response);
        return;
    }
    auto file = fileHandle::open(offer.path, O_RDONLY);
    if (!file) {
        response.Error = file.err().text();
        wire::writeFrame(stream, response);
        return;
    }
    response.OK = true;
    response.Name = offer.name;
    response.Size = offer.size;
    response.SHA256 = offer.sha256;
    response.Encoding = offer.encoding;
    response.OriginalSize = offer.originalSize;

    const auto start = std::chrono::steady_clock::now();
    progressDisplay progress(offer.size, stderrIsTerminal());
    // The file's reads always return, so nothing needs waking when the stream fails. It is
    // read to its end, whatever it holds now: a receiver checks the bytes it got against the
    // digest taken at start, which the coordinator announced.
    fileReader source(*file);
    outgoingBody body;
    body.response = std::move(response);
    body.source = &source;
    body.digest = [&offer] { return offer.sha256; };
    body.progress = [&progress](int64_t sent) { progress.update(sent); };
    const serveOutcome served = serve(stream, body);
    switch (served.at) {
        case serveOutcome::step::done:
            break;
        case serveOutcome::step::bodyRead:
        case serveOutcome::step::bodyWrite:
            logAboveProgress("transfer failed: " + served.err.text());
            return;
        case serveOutcome::step::completion:
            logAboveProgress("transfer completion failed: " + served.err.text());
            return;
        default:
            return;
    }
    const double speed = megabytesPerSecond(served.sent, std::chrono::steady_clock::now() - start);
    progress.clear();
    logAboveProgress(
        fmt::format("sent {} bytes via {} at {:.2f} MB/s", served.sent, routeName(stream), speed));
}

// What a send offers: the one file given, or an archive of the selection built into an unnamed
// cache file, which every receiver reopens through the process's own descriptor.
struct preparedOffer {
    sendOffer offer;
    fileHandle cache;  // the built archive; kept open for the process's life
};

result<preparedOffer> prepareOffer(const std::vector<std::string>& paths, bool compress) {
    preparedOffer prepared;
    struct stat st {};
    // One path that is not a folder (or cannot be looked at: the read says why) is sent as it is.
    const bool oneFile =
        paths.size() == 1 && !(::stat(paths.front().c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (oneFile) {
        if (compress) return error("--compress applies to several files or a folder");
        // The file is read once before anything touches the network.
        auto digest = fileHash(paths.front());
        if (!digest) return digest.err();
        prepared.offer.path = paths.front();
        prepared.offer.name = lastPathElement(paths.front());
        prepared.offer.size = digest->size;
        prepared.offer.sha256 = digest->sha256;
        return prepared;
    }
    auto plan = planSelection(paths);
    if (!plan) return plan.err();
    for (const auto& skipped : plan->skipped) logf("skipped {}: not a regular file or folder", skipped);
    // The progress line goes before the code is printed.
    auto built = [&] {
        progressDisplay progress(plan->totalSize, stderrIsTerminal());
        return buildSelection(*plan, compress, selectionCacheDir(),
                              [&progress](int64_t done) { progress.update(done); });
    }();
    if (!built) return built.err();
    prepared.offer.path = fmt::format("/proc/self/fd/{}", built->file.fd());
    prepared.offer.name = plan->name;
    prepared.offer.size = built->size;
    prepared.offer.sha256 = built->sha256;
    if (compress) {
        prepared.offer.encoding = "gzip";
        prepared.offer.originalSize = built->tarSize;
    }
    prepared.cache = std::move(built->file);
    return prepared;
}

}  // namespace

void serveTransferStream(const sendOffer& offer, peerStream stream) {
    wire::streamRequest request;
    if (readTransferRequest(stream, request, sendStreamDeadline)) {
        // Not a transfer request: nothing to answer, nothing worth a log line.
        stream.reset();
        return;
    }
    answer(offer, request, stream);
    stream.close();
}

error runSend(const std::vector<std::string>& args) {
    flagSet flags("send");
    debugFlag debug(flags);
    std::vector<std::string> paths;
    bool compress = false;
    std::string relayAddress;
    std::string coordinatorURL;
    std::string keyPath;
    flags.stringListVar(&paths, "file", "file or folder to send; several make one tar archive");
    flags.boolVar(&compress, "compress", false,
                  "compress the archive of several files or a folder with gzip");
    flags.stringVar(&relayAddress, "relay", "", "relay peer multiaddress");
    flags.stringVar(&coordinatorURL, "coordinator", "http://127.0.0.1:8088", "coordinator URL");
    flags.stringVar(&keyPath, "key", (std::filesystem::path(".moravine") / "sender.key").string(),
                    "identity key path");
    if (auto err = flags.parse(args)) return err;
    debug.apply();
    if (paths.empty() || relayAddress.empty()) return error("--file and --relay are required");

    auto prepared = prepareOffer(paths, compress);
    if (!prepared) return prepared.err();

    auto built = newPeerHost(keyPath);
    if (!built) return built.err();
    std::shared_ptr<p2p::host> host = std::move(*built);
    auto fail = [&host](error err) {
        host->close();
        return err;
    };

    if (auto relay = connectRelay(context::background(), *host, relayAddress, true); !relay)
        return fail(relay.err());
    auto addresses = advertisedAddresses(*host, relayAddress);
    if (!addresses) return fail(addresses.err());

    transferCreate create;
    create.PeerID = host->id().toString();
    create.Addresses = std::move(*addresses);
    create.Name = prepared->offer.name;
    create.Size = prepared->offer.size;
    create.SHA256 = prepared->offer.sha256;
    create.Encoding = prepared->offer.encoding;
    create.OriginalSize = prepared->offer.originalSize;
    transfer created;
    if (auto err = postJSON(context::background(), coordinatorBase(coordinatorURL) + "/v1/transfers", create,
                            created))
        return fail(err);

    sendOffer offer = prepared->offer;
    offer.capability = created.Capability;
    host->setStreamHandler(std::string(wire::protocolId), [offer](p2p::blockingStream stream) {
        serveTransferStream(offer, peerStream(std::move(stream)));
    });

    writeOut(fmt::format("CODE={}\nPEER={}\nSHA256={}\nWaiting for receiver. Press Ctrl+C to cancel.\n",
                         created.Code, host->id().toString(), offer.sha256));
    // Serves until a signal ends the process; the host's own threads do all the work.
    for (;;) ::pause();
}

}  // namespace moravine
