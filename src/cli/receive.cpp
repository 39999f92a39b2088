#include "src/cli/receive.hpp"

#include "src/cli/progress.hpp"
#include "src/coordinator/client.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/peer/peer_host.hpp"
#include "src/peer/peer_stream.hpp"
#include "src/peer/routes.hpp"
#include "src/protocol/frame.hpp"
#include "src/protocol/messages.hpp"
#include "src/util/console.hpp"
#include "src/util/context.hpp"
#include "src/util/files.hpp"
#include "src/util/flags.hpp"
#include "src/util/sha256_hasher.hpp"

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

// The sender's addresses, split off their final /p2p/ part: all usable ones, and the direct
// ones among them. Texts that do not parse are skipped.
struct senderAddresses {
    std::vector<p2p::multiaddr> all;
    std::vector<p2p::multiaddr> direct;
};

senderAddresses splitAddresses(const std::vector<std::string>& texts) {
    senderAddresses out;
    for (const std::string& text : texts) {
        auto info = parsePeerAddress(text);
        if (!info) continue;
        const bool relayed = text.find("/p2p-circuit") != std::string::npos;
        for (const p2p::multiaddr& address : info->addresses) {
            out.all.push_back(address);
            if (!relayed) out.direct.push_back(address);
        }
    }
    return out;
}

// Ends the start-up context however runReceive returns.
struct cancelOnReturn {
    contextPtr ctx;
    ~cancelOnReturn() { ctx->cancel(); }
};

// Copies exactly `size` bytes (or what arrives before the stream ends) into the file and the
// digest. A stream that ends early is not an error here: the caller reports the shortfall.
error copyBody(peerStream& stream, fileHandle& file, sha256Hasher& hasher, int64_t size, int64_t& received) {
    progressDisplay progress(size, stderrIsTerminal());
    std::vector<uint8_t> buffer(copyBufferSize);
    while (received < size) {
        const auto want = static_cast<size_t>(std::min<int64_t>(size - received, buffer.size()));
        ioResult got = stream.read({buffer.data(), want});
        if (got.count > 0) {
            std::span<const uint8_t> bytes(buffer.data(), got.count);
            if (auto err = file.writeAll(bytes)) return err;
            hasher.update(bytes);
            received += static_cast<int64_t>(got.count);
            progress.update(received);
        }
        if (got.err) return isEndOfData(got.err) ? error() : got.err;
    }
    return {};
}

}  // namespace

std::string receivedFileName(std::string_view offered) {
    std::string name = lastPathElement(offered);
    if (name.empty() || name == "." || name == ".." || name == "/") return "received.bin";
    // A name with control characters would end up in the FILE= line that scripts parse (a
    // line break could forge a result line), and a NUL byte would cut the path short.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "received.bin";
    return name;
}

error runReceive(const std::vector<std::string>& args) {
    flagSet flags("receive");
    std::string code;
    std::string outDir;
    std::string relayAddress;
    std::string coordinatorURL;
    std::string keyPath;
    flags.stringVar(&code, "code", "", "six-digit transfer code");
    flags.stringVar(&outDir, "out", ".", "output directory");
    flags.stringVar(&relayAddress, "relay", "", "relay peer multiaddress");
    flags.stringVar(&coordinatorURL, "coordinator", "http://127.0.0.1:8088", "coordinator URL");
    flags.stringVar(&keyPath, "key", (std::filesystem::path(".moravine") / "receiver.key").string(),
                    "identity key path");
    if (auto err = flags.parse(args)) return err;
    if (code.size() != 6 || relayAddress.empty()) return error("--code and --relay are required");

    cancelOnReturn startup{context::withTimeout(context::background(), receiveStartupLimit)};
    const contextPtr& ctx = startup.ctx;

    // The claim comes first: the code is used up even if a later step fails.
    transfer record;
    const std::map<std::string, std::string> noFields;
    if (auto err = postJSON(ctx, coordinatorBase(coordinatorURL) + "/v1/transfers/" + code + "/claim",
                            noFields, record))
        return err;

    auto built = newPeerHost(keyPath);
    if (!built) return built.err();
    std::shared_ptr<p2p::host> host = std::move(*built);

    // Without a reservation: the relay is only needed to dial circuit addresses.
    if (auto relay = connectRelay(ctx, *host, relayAddress, false); !relay) return relay.err();

    auto sender = p2p::peerId::fromString(record.PeerID);
    if (!sender) return error::fromCode(sender.error());
    const senderAddresses addresses = splitAddresses(record.Addresses);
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
    // A code claimed while its sender was still taking in the file has no digest yet; the
    // sender's digest then arrives with the response or the completion frame.
    if (response.Size != record.Size || (!record.SHA256.empty() && response.SHA256 != record.SHA256))
        return error("sender metadata does not match coordinator");

    if (auto err = makeDirectories(outDir, 0755)) return err;
    const std::filesystem::path finalPath =
        (std::filesystem::path(outDir) / receivedFileName(response.Name)).lexically_normal();
    const std::filesystem::path partPath = finalPath.string() + std::string(partFileSuffix);
    // O_NOFOLLOW: a link planted under the part name must not redirect the write elsewhere.
    auto part = fileHandle::open(partPath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (!part) return part.err();

    sha256Hasher hasher;
    const auto start = clock::now();
    int64_t received = 0;
    error copyErr = copyBody(stream, *part, hasher, response.Size, received);
    error closeErr = part->close();
    if (copyErr) return copyErr;
    if (closeErr) return closeErr;
    if (received < response.Size)
        return error(fmt::format("short transfer: got {} of {} bytes", received, response.Size));
    const std::string digest = hasher.hexDigest();

    wire::streamComplete complete;
    if (auto err = wire::readFrame(stream, complete)) return err;
    if (digest != complete.SHA256) return error("SHA-256 verification failed");
    if (!response.SHA256.empty() && response.SHA256 != digest) return error("SHA-256 verification failed");

    if (std::rename(partPath.c_str(), finalPath.c_str()) != 0) {
        const int reason = errno;
        return error(
            fmt::format("rename {} {}: {}", partPath.string(), finalPath.string(), systemReason(reason)));
    }
    const double speed = megabytesPerSecond(received, clock::now() - start);

    writeOut(fmt::format("ROUTE={}\nFILE={}\nSHA256={}\nSPEED_MBPS={:.2f}\n", routeName(stream),
                         finalPath.string(), digest, speed));
    stream.close();
    return {};
}

}  // namespace moravine
