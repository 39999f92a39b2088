#include "src/cli/receive.hpp"

#include "src/cli/progress.hpp"
#include "src/cli/received_name.hpp"
#include "src/coordinator/client.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/files/files.hpp"
#include "src/http/path_escape.hpp"
#include "src/peer/peer_host.hpp"
#include "src/peer/peer_stream.hpp"
#include "src/peer/routes.hpp"
#include "src/peer/sender_addresses.hpp"
#include "src/protocol/messages.hpp"
#include "src/sync/context.hpp"
#include "src/transfer/dial.hpp"
#include "src/transfer/digest_check.hpp"
#include "src/transfer/download_plan.hpp"
#include "src/transfer/exchange.hpp"
#include "src/transfer/incoming_body.hpp"
#include "src/transfer/response_body.hpp"
#include "src/transfer/sender_metadata.hpp"
#include "src/util/console.hpp"
#include "src/util/debug_flag.hpp"
#include "src/util/flags.hpp"
#include "src/util/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

namespace moravine {

namespace {

using clock = std::chrono::steady_clock;

// Ends the start-up context however runReceive returns.
struct cancelOnReturn {
    contextPtr ctx;
    ~cancelOnReturn() { ctx->cancel(); }
};

// The part file as the body's sink.
class partFileSink final : public byteWriter {
public:
    explicit partFileSink(fileHandle& file) : file_(file) {}
    ioResult write(std::span<const uint8_t> bytes) override {
        if (auto err = file_.writeAll(bytes)) return {0, err};
        return {bytes.size(), {}};
    }

private:
    fileHandle& file_;
};

// A terminal dials at once, looks for a direct connection a few times a second, and keeps
// the relayed connection beside it.
dialPolicy terminalDial() {
    dialPolicy policy;
    policy.directAttempt = receiveDirectAttempt;
    policy.connectLimit = receiveStartupLimit;
    policy.directWait = receiveDirectWait;
    policy.directPoll = receiveDirectPoll;
    return policy;
}

}  // namespace

error runReceive(const std::vector<std::string>& args) {
    flagSet flags("receive");
    debugFlag debug(flags);
    std::string code;
    std::string outDir;
    std::string relayAddress;
    std::string coordinatorURL;
    std::string keyPath;
    bool raw = false;
    flags.stringVar(&code, "code", "", "six-digit transfer code");
    flags.stringVar(&outDir, "out", ".", "output directory");
    flags.stringVar(&relayAddress, "relay", "", "relay peer multiaddress");
    flags.stringVar(&coordinatorURL, "coordinator", "http://127.0.0.1:8088", "coordinator URL");
    flags.stringVar(&keyPath, "key", (std::filesystem::path(".moravine") / "receiver.key").string(),
                    "identity key path");
    flags.boolVar(&raw, "raw", false, "keep a compressed transfer as its stored gzip bytes");
    if (auto err = flags.parse(args)) return err;
    debug.apply();
    if (code.size() != 6 || relayAddress.empty()) return error("--code and --relay are required");

    cancelOnReturn startup{context::withTimeout(context::background(), receiveStartupLimit)};
    const contextPtr& ctx = startup.ctx;

    // The claim comes first: the code is used up even if a later step fails.
    transfer record;
    const std::map<std::string, std::string> noFields;
    if (auto err = postJSON(
            ctx,
            coordinatorBase(coordinatorURL) + "/v1/transfers/" + http::pathSegmentEscape(code) + "/claim",
            noFields, record))
        return err;

    auto built = newPeerHost(keyPath);
    if (!built) return built.err();
    std::shared_ptr<p2p::host> host = std::move(*built);

    // Without a reservation: the relay is only needed to dial circuit addresses.
    if (auto relay = connectRelay(ctx, *host, relayAddress, false); !relay) return relay.err();

    if (splitSenderAddresses(record.Addresses).all.empty())
        return error("sender published no usable addresses");
    auto opened = openTransferStream(ctx, *host, record, terminalDial());
    if (!opened) return opened.err();
    peerStream stream = std::move(*opened);

    auto answered = requestTransfer(stream, record);
    if (!answered) return answered.err();
    const wire::streamResponse response = std::move(*answered);
    if (!senderAgreesWithClaim(response, record)) return error("sender metadata does not match coordinator");

    if (auto err = makeDirectories(outDir, 0755)) return err;
    // The final name is claimed now, before any byte arrives: a file already there is kept,
    // and one planted at the name while the body travels cannot be the one replaced.
    const std::string wanted = receivedFileName(response.Name);
    auto claimed = claimedName::claim(std::filesystem::path(outDir).lexically_normal(), wanted);
    if (!claimed) return claimed.err();
    const std::filesystem::path finalPath = claimed->path();
    const std::filesystem::path partPath = finalPath.string() + std::string(partFileSuffix);
    // Made afresh: a link planted under the part name must not redirect the write elsewhere.
    auto part = fileHandle::createFresh(partPath, 0666);
    if (!part) return part.err();

    // The digest covers the wire bytes as they arrive, before any decoding, as the sender's
    // does; the file receives the decoded content unless --raw keeps the stored bytes.
    bodyShape shape;
    shape.chunked = response.Streaming;
    shape.gzip = response.Encoding == "gzip";
    shape.wireSize = response.Size;
    shape.originalSize = response.OriginalSize;
    const downloadPlan plan = planDownload(shape, raw, bodySink::file);
    // The body is read on a thread of its own, a few pieces ahead, while this one hashes and
    // writes: the stream keeps moving while the digest and the disk work.
    responseBody incoming(stream, response.Streaming, plan);
    incomingBody& body = incoming.body();
    const auto start = clock::now();
    partFileSink sink(*part);
    incomingBody::outcome copied;
    {
        progressDisplay progress(response.Size, stderrIsTerminal());
        copied = body.copyInto(sink, [&progress](int64_t wireBytes) { progress.update(wireBytes); });
    }
    error closeErr = part->close();
    const int64_t received = copied.wireBytes;
    const bool cut = !response.Streaming && received < response.Size;
    // Through a decoder a plain body that ends early surfaces as its unexpected end.
    if (copied.err && !(cut && isUnexpectedEnd(copied.err))) return copied.err;
    if (closeErr) return closeErr;
    if (cut) return error(fmt::format("short transfer: got {} of {} bytes", received, response.Size));
    const std::string digest = body.digest();

    auto complete = readCompletion(stream);
    if (!complete) return complete.err();
    if (!digestVerified(streamWitnesses(digest, *complete, response, record)))
        return error("SHA-256 verification failed");

    // Replaces only the empty file claimed above.
    if (std::rename(partPath.c_str(), finalPath.c_str()) != 0) {
        const int reason = errno;
        return error(
            fmt::format("rename {} {}: {}", partPath.string(), finalPath.string(), systemReason(reason)));
    }
    claimed->keep();
    if (claimed->renumbered())
        logf("{} already exists and was kept; saved the received file as {}",
             (std::filesystem::path(outDir).lexically_normal() / wanted).string(), finalPath.string());
    const double speed = megabytesPerSecond(received, clock::now() - start);

    writeOut(fmt::format("ROUTE={}\nFILE={}\nSHA256={}\nSPEED_MBPS={:.2f}\n", routeName(stream),
                         finalPath.string(), digest, speed));
    stream.close();
    return {};
}

}  // namespace moravine
