#pragma once
// A test sender that registers a transfer at a real coordinator and serves it from a real
// peer host in the test process, speaking the transfer stream protocol rightly or, on
// request, wrongly: another name, a body cut short, a completion digest or announced
// metadata that differ from the bytes, a refusal. Receivers under test are real processes.
//
// Header-only on purpose: only the command-line tests use it, and they link the peer layer.

#include "src/coordinator/client.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/files/sha256_hasher.hpp"
#include "src/peer/identity.hpp"
#include "src/peer/peer_host.hpp"
#include "src/peer/peer_stream.hpp"
#include "src/peer/routes.hpp"
#include "src/protocol/frame.hpp"
#include "src/protocol/messages.hpp"
#include "src/sync/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace moravine::testing {

struct wireScript {
    std::string name = "data.bin";  // the response's name
    std::string body;               // the bytes offered
    // Unset: the true values (body size, digest of the body).
    std::optional<int64_t> announcedSize;          // at the coordinator and in the response
    std::optional<std::string> coordinatorSha256;  // registered at the coordinator
    std::optional<std::string> responseSha256;     // in the response
    std::optional<std::string> completionSha256;   // in the completion frame
    std::optional<size_t> cutAfter;                // close the stream after this many body bytes
    std::optional<size_t> stallAfter;    // after this many body bytes, send nothing until the receiver goes
    std::optional<std::string> refusal;  // answer ok=false with this text
    // Wait this long between the body and the completion frame (a sender still finalizing).
    std::optional<std::chrono::milliseconds> completionAfter;
    bool circuitOnly = false;  // advertise only the relay circuit address
    bool deadDirect = false;   // with circuitOnly: a direct address nobody listens on comes first
    // The sender takes no part in hole punching, so a receiver that came through the relay
    // stays on it and the body crosses the relay.
    bool noHolePunching = false;
};

inline std::string sha256Hex(const std::string& bytes) {
    sha256Hasher hasher;
    hasher.update({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    return hasher.hexDigest();
}

class wireFixture {
public:
    // Builds the host, registers the transfer and starts serving. On failure the test has
    // a failure recorded and code() is empty.
    wireFixture(const std::filesystem::path& keyPath, const std::string& coordinatorURL,
                const std::string& relayAddress, wireScript script)
        : script_(std::move(script)), trueSha256_(sha256Hex(script_.body)) {
        auto built = script_.noHolePunching ? hostWithoutHolePunching(keyPath) : newPeerHost(keyPath);
        if (!built) {
            ADD_FAILURE() << built.err().text();
            return;
        }
        host_ = std::move(*built);

        std::vector<std::string> addresses;
        if (script_.circuitOnly) {
            auto relay = connectRelay(context::background(), *host_, relayAddress, true);
            if (!relay) {
                ADD_FAILURE() << relay.err().text();
                return;
            }
            auto circuit = relayCircuitAddress(relayAddress, host_->id());
            if (!circuit) {
                ADD_FAILURE() << circuit.err().text();
                return;
            }
            if (script_.deadDirect) addresses.push_back("/ip4/127.0.0.1/tcp/1/p2p/" + host_->id().toString());
            addresses.push_back(circuit->toString());
        } else {
            // Only loopback addresses, so that receivers dial nothing else.
            for (const auto& a : host_->listenAddresses())
                if (a.isLoopback()) addresses.push_back(a.toString() + "/p2p/" + host_->id().toString());
        }

        transferCreate create;
        create.PeerID = host_->id().toString();
        create.Addresses = addresses;
        create.Name = script_.name.empty() ? "unnamed" : script_.name;
        create.Size = size();
        create.SHA256 = script_.coordinatorSha256.value_or(trueSha256_);
        transfer created;
        if (auto err = postJSON(context::background(), coordinatorURL + "/v1/transfers", create, created)) {
            ADD_FAILURE() << err.text();
            return;
        }
        code_ = created.Code;
        capability_ = created.Capability;
        host_->setStreamHandler(std::string(wire::protocolId),
                                [this](p2p::blockingStream s) { serve(peerStream(std::move(s))); });
    }

    ~wireFixture() {
        if (host_) host_->close();
    }
    wireFixture(const wireFixture&) = delete;
    wireFixture& operator=(const wireFixture&) = delete;

    const std::string& code() const { return code_; }
    const std::string& trueSha256() const { return trueSha256_; }
    int64_t size() const { return script_.announcedSize.value_or(static_cast<int64_t>(script_.body.size())); }
    p2p::host& host() { return *host_; }

    // Waits until `n` streams have been served to their end (safety limit only).
    bool waitForServed(int n, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return served_ >= n; });
    }
    // The routes ("Direct"/"Relay") of the streams served so far.
    std::vector<std::string> routes() {
        std::lock_guard lock(mutex_);
        return routes_;
    }
    // How many served streams came from a peer that had a relayed connection to us then.
    int relayedPeers() {
        std::lock_guard lock(mutex_);
        return relayedPeers_;
    }

private:
    static result<std::shared_ptr<p2p::host>> hostWithoutHolePunching(const std::filesystem::path& keyPath) {
        auto key = loadIdentity(keyPath);
        if (!key) return key.err();
        auto options = peerHostOptions(std::move(*key));
        options.enableHolePunching = false;
        auto built = p2p::newHost(std::move(options));
        if (!built) return error::fromCode(built.error());
        return std::move(*built);
    }

    void serve(peerStream stream) {
        bool relayed = false;
        for (const auto& c : host_->connectionsToPeer(stream.remotePeer()))
            relayed = relayed || c.isRelayed();
        wire::streamRequest request;
        wire::streamResponse response;
        if (wire::readFrame(stream, request)) {
            stream.reset();
        } else if (script_.refusal || request.Capability != capability_) {
            response.Error = script_.refusal.value_or("invalid transfer permission");
            wire::writeFrame(stream, response);
        } else {
            response.OK = true;
            response.Name = script_.name;
            response.Size = size();
            response.SHA256 = script_.responseSha256.value_or(announcedSha256());
            if (!wire::writeFrame(stream, response)) {
                std::string_view body = script_.body;
                if (script_.cutAfter) body = body.substr(0, *script_.cutAfter);
                if (script_.stallAfter) body = body.substr(0, *script_.stallAfter);
                stream.write({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
                if (script_.stallAfter) {
                    // Silent but open: only the receiver's going away ends the read.
                    uint8_t byte = 0;
                    while (!stream.read({&byte, 1}).err) {
                    }
                }
                if (!script_.cutAfter && !script_.stallAfter) {
                    if (script_.completionAfter) std::this_thread::sleep_for(*script_.completionAfter);
                    wire::streamComplete complete;
                    complete.SHA256 = script_.completionSha256.value_or(trueSha256_);
                    wire::writeFrame(stream, complete);
                }
            }
        }
        stream.close();
        std::lock_guard lock(mutex_);
        routes_.emplace_back(routeName(stream));
        if (relayed) ++relayedPeers_;
        ++served_;
        changed_.notify_all();
    }

    std::string announcedSha256() const { return script_.coordinatorSha256.value_or(trueSha256_); }

    wireScript script_;
    std::string trueSha256_;
    std::shared_ptr<p2p::host> host_;
    std::string code_;
    std::string capability_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int served_ = 0;
    int relayedPeers_ = 0;
    std::vector<std::string> routes_;
};

}  // namespace moravine::testing
