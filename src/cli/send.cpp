#include "src/cli/send.hpp"

#include "src/cli/progress.hpp"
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

#include <fcntl.h>
#include <fmt/format.h>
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
    response.Name = lastPathElement(offer.path.string());
    response.Size = offer.size;
    response.SHA256 = offer.sha256;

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
    std::string filePath;
    std::string relayAddress;
    std::string coordinatorURL;
    std::string keyPath;
    flags.stringVar(&filePath, "file", "", "file to send");
    flags.stringVar(&relayAddress, "relay", "", "relay peer multiaddress");
    flags.stringVar(&coordinatorURL, "coordinator", "http://127.0.0.1:8088", "coordinator URL");
    flags.stringVar(&keyPath, "key", (std::filesystem::path(".moravine") / "sender.key").string(),
                    "identity key path");
    if (auto err = flags.parse(args)) return err;
    debug.apply();
    if (filePath.empty() || relayAddress.empty()) return error("--file and --relay are required");

    // The file is read once before anything touches the network.
    auto digest = fileHash(filePath);
    if (!digest) return digest.err();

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
    create.Name = lastPathElement(filePath);
    create.Size = digest->size;
    create.SHA256 = digest->sha256;
    transfer created;
    if (auto err = postJSON(context::background(), coordinatorBase(coordinatorURL) + "/v1/transfers", create,
                            created))
        return fail(err);

    const sendOffer offer{created.Capability, filePath, digest->size, digest->sha256};
    host->setStreamHandler(std::string(wire::protocolId), [offer](p2p::blockingStream stream) {
        serveTransferStream(offer, peerStream(std::move(stream)));
    });

    writeOut(fmt::format("CODE={}\nPEER={}\nSHA256={}\nWaiting for receiver. Press Ctrl+C to cancel.\n",
                         created.Code, host->id().toString(), digest->sha256));
    // Serves until a signal ends the process; the host's own threads do all the work.
    for (;;) ::pause();
}

}  // namespace moravine
