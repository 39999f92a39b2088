#include "src/cli/receive.hpp"

#include "src/archive/gzip_decoder.hpp"
#include "src/cli/progress.hpp"
#include "src/cli/received_name.hpp"
#include "src/coordinator/client.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/files/files.hpp"
#include "src/files/hashing_reader.hpp"
#include "src/files/sha256_hasher.hpp"
#include "src/http/path_escape.hpp"
#include "src/peer/peer_host.hpp"
#include "src/peer/peer_stream.hpp"
#include "src/peer/routes.hpp"
#include "src/peer/sender_addresses.hpp"
#include "src/protocol/frame.hpp"
#include "src/protocol/framed_data_reader.hpp"
#include "src/protocol/messages.hpp"
#include "src/sync/context.hpp"
#include "src/sync/read_ahead_reader.hpp"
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

// Time left before the context's deadline, at most `cap`.
clock::duration timeLeft(const contextPtr& ctx, clock::duration cap) {
    auto deadline = ctx->deadline();
    if (!deadline) return cap;
    return std::clamp<clock::duration>(*deadline - clock::now(), clock::duration::zero(), cap);
}

// Ends the start-up context however runReceive returns.
struct cancelOnReturn {
    contextPtr ctx;
    ~cancelOnReturn() { ctx->cancel(); }
};

// Copies a plain body into the file: each piece the read-ahead lends goes into the digest
// and the file as it is. Progress counts wire bytes against the announced size. A body that
// ends early is not an error here: the caller reports the shortfall.
error copyPlain(readAheadReader& body, sha256Hasher& hasher, fileHandle& file, int64_t size) {
    progressDisplay progress(size, stderrIsTerminal());
    int64_t received = 0;
    for (;;) {
        readAheadReader::piece got = body.lend();
        if (!got.bytes.empty()) {
            hasher.update(got.bytes);
            if (auto err = file.writeAll(got.bytes)) return err;
            received += static_cast<int64_t>(got.bytes.size());
            progress.update(received);
        }
        if (got.err) return isEndOfData(got.err) ? error() : got.err;
    }
}

// Copies what the decoder makes of the wire bytes into the file; the wire bytes are hashed
// on their way into the decoder.
error copyDecoded(byteReader& output, const hashingReader& wireBytes, fileHandle& file, int64_t size) {
    progressDisplay progress(size, stderrIsTerminal());
    std::vector<uint8_t> buffer(copyBufferSize);
    for (;;) {
        ioResult got = output.read(buffer);
        if (got.count > 0) {
            if (auto err = file.writeAll({buffer.data(), got.count})) return err;
            progress.update(wireBytes.passed());
        }
        if (got.err) return isEndOfData(got.err) ? error() : got.err;
    }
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

    auto sender = p2p::peerId::fromString(record.PeerID);
    if (!sender) return error::fromCode(sender.error());
    const senderAddresses addresses = splitSenderAddresses(record.Addresses);
    if (addresses.all.empty()) return error("sender published no usable addresses");

    std::optional<error> directFailure;
    bool connected = false;
    if (!addresses.direct.empty()) {
        auto ec = host->connect(*sender, addresses.direct, timeLeft(ctx, receiveDirectAttempt));
        connected = !ec;
        if (ec) directFailure = error::fromCode(ec);
    }
    if (!connected) {
        if (auto ec = host->connect(*sender, addresses.all, timeLeft(ctx, receiveStartupLimit))) {
            return error(fmt::format("connect sender (direct: {}; relay: {})",
                                     directFailure ? directFailure->text() : "<nil>", ec.message()));
        }
    }

    // Hole punching runs on its own once a relayed connection exists; give it a moment to
    // add a direct one before the stream picks its connection.
    const auto waitEnd = clock::now() + receiveDirectWait;
    while (!hasDirectConnection(*host, *sender) && clock::now() < waitEnd) {
        if (ctx->waitFor(receiveDirectPoll)) break;
    }

    auto opened = host->newStream(*sender, {std::string(wire::protocolId)});
    if (!opened) return error::fromCode(opened.error());
    peerStream stream(std::move(*opened));

    // The code lets an agent, which offers many transfers at once, find this one; a terminal
    // sender ignores it.
    wire::streamRequest request;
    request.Capability = record.Capability;
    request.Code = record.Code;
    if (auto err = wire::writeFrame(stream, request)) return err;
    wire::streamResponse response;
    if (auto err = wire::readFrame(stream, response)) return err;
    if (!response.OK) return error(response.Error);
    // A code claimed while its sender was still taking in the file has neither its final size
    // nor its digest yet; the sender's then arrive with the response or the completion frame.
    // A chunked body (a streaming package or a live upload) is not bounded by its size.
    const bool recordFinal = record.Ready || !record.SHA256.empty();
    if ((!response.Streaming && response.Size < 0) ||
        (recordFinal &&
         ((!response.Streaming && response.Size != record.Size) || response.SHA256 != record.SHA256)))
        return error("sender metadata does not match coordinator");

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
    sha256Hasher hasher;
    std::unique_ptr<wire::framedDataReader> frames;
    byteReader* body = &stream;
    readAheadReader::options ahead;
    ahead.limit = response.Size;
    if (response.Streaming) {
        frames = std::make_unique<wire::framedDataReader>(stream);
        body = frames.get();
        ahead.limit.reset();
    }
    // The body is read on a thread of its own, a few pieces ahead, while this one hashes and
    // writes: the stream keeps moving while the digest and the disk work. The limit leaves the
    // completion frame on the stream. Leaving early (a failed write) resets the stream, which
    // wakes a read that waits on the sender.
    ahead.interrupt = [&stream] { stream.reset(); };
    readAheadReader wireAhead(*body, std::move(ahead));
    hashingReader wireBytes(wireAhead, hasher);
    std::unique_ptr<gzipDecoder> decoder;
    if (response.Encoding == "gzip" && !raw) decoder = std::make_unique<gzipDecoder>(wireBytes);
    const auto start = clock::now();
    error copyErr = decoder ? copyDecoded(*decoder, wireBytes, *part, response.Size)
                            : copyPlain(wireAhead, hasher, *part, response.Size);
    if (!copyErr && decoder) copyErr = decoder->close();
    error closeErr = part->close();
    const int64_t received = wireAhead.passed();
    const bool cut = !response.Streaming && received < response.Size;
    // Through a decoder a plain body that ends early surfaces as its unexpected end.
    if (copyErr && !(cut && isUnexpectedEnd(copyErr))) return copyErr;
    if (closeErr) return closeErr;
    if (cut) return error(fmt::format("short transfer: got {} of {} bytes", received, response.Size));
    const std::string digest = hasher.hexDigest();

    wire::streamComplete complete;
    if (auto err = wire::readFrame(stream, complete)) return err;
    if (digest != complete.SHA256) return error("SHA-256 verification failed");
    if (!response.SHA256.empty() && response.SHA256 != digest) return error("SHA-256 verification failed");
    if (!record.SHA256.empty() && record.SHA256 != digest) return error("SHA-256 verification failed");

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
