#include "src/cli/receive.hpp"

#include "src/cli/progress.hpp"
#include "src/cli/received_name.hpp"
#include "src/cli/received_output.hpp"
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

// A name that says its bytes are a gzip stream (a tar.gz sent as a plain file).
bool isGzipName(const std::string& name) {
    auto endsWith = [&name](std::string_view suffix) {
        return name.size() >= suffix.size() &&
               std::equal(suffix.begin(), suffix.end(),
                          name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    };
    return endsWith(".gz") || endsWith(".tgz");
}

using clock = std::chrono::steady_clock;

// Ends the start-up context however runReceive returns.
struct cancelOnReturn {
    contextPtr ctx;
    ~cancelOnReturn() { ctx->cancel(); }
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
    bool extract = false;
    flags.stringVar(&code, "code", "", "six-digit transfer code");
    flags.stringVar(&outDir, "out", ".", "output directory, or - for standard output");
    flags.stringVar(&relayAddress, "relay", "", "relay peer multiaddress");
    flags.stringVar(&coordinatorURL, "coordinator", "http://127.0.0.1:8088", "coordinator URL");
    flags.stringVar(&keyPath, "key", (std::filesystem::path(".moravine") / "receiver.key").string(),
                    "identity key path");
    flags.boolVar(&raw, "raw", false, "keep a compressed transfer as its stored gzip bytes");
    flags.boolVar(&extract, "extract", false, "unpack a tar (or tar.gz) transfer into the output directory");
    if (auto err = flags.parse(args)) return err;
    debug.apply();
    if (code.size() != 6 || relayAddress.empty()) return error("--code and --relay are required");
    const bool toStandardOutput = outDir == "-";
    if (extract && (raw || toStandardOutput))
        return error("--extract writes files: it takes neither --raw nor --out -");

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

    const std::filesystem::path folder = std::filesystem::path(outDir).lexically_normal();
    if (!toStandardOutput) {
        if (auto err = makeDirectories(folder, 0755)) return err;
    }
    const bool gzipInside = isGzipName(response.Name) && response.Encoding != "gzip";
    auto output = toStandardOutput ? result<std::unique_ptr<receivedOutput>>(standardOutput())
                  : extract        ? extractedOutput(folder, gzipInside)
                                   : fileOutput(folder, response.Name);
    if (!output) return output.err();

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
    incomingBody::outcome copied;
    {
        progressDisplay progress(response.Size, stderrIsTerminal());
        copied =
            body.copyInto((*output)->sink(), [&progress](int64_t wireBytes) { progress.update(wireBytes); });
    }
    error closeErr = (*output)->finishBody();
    const int64_t received = copied.wireBytes;
    const bool cut = !response.Streaming && received < response.Size;
    // Through a decoder a plain body that ends early surfaces as its unexpected end.
    if (copied.err && !(cut && isUnexpectedEnd(copied.err))) return copied.err;
    // A cut body is named as such, not by what its end did to the output (an archive that
    // stops inside an entry).
    if (cut) return error(fmt::format("short transfer: got {} of {} bytes", received, response.Size));
    if (closeErr) return closeErr;
    const std::string digest = body.digest();

    auto complete = readCompletion(stream);
    if (!complete) return complete.err();
    if (!digestVerified(streamWitnesses(digest, *complete, response, record)))
        return error("SHA-256 verification failed");

    auto placed = (*output)->commit();
    if (!placed) return placed.err();
    const double speed = megabytesPerSecond(received, clock::now() - start);

    // Standard output carries the bytes alone.
    if (!toStandardOutput)
        writeOut(fmt::format("ROUTE={}\nFILE={}\nSHA256={}\nSPEED_MBPS={:.2f}\n", routeName(stream), *placed,
                             digest, speed));
    stream.close();
    return {};
}

}  // namespace moravine
