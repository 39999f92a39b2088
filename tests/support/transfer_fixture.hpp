#pragma once
// Real processes for the transfer tests: a relay (relay and coordinator in one process) on
// 127.0.0.1, `moravine send` serving a file, `moravine receive` runs, and a receiver in the
// test process built on the project's own stream and frame code.

#include "src/coordinator/client.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/peer/peer_host.hpp"
#include "src/peer/peer_stream.hpp"
#include "src/peer/routes.hpp"
#include "src/protocol/frame.hpp"
#include "src/protocol/framed_data_reader.hpp"
#include "src/protocol/messages.hpp"
#include "src/sync/context.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace moravine::testing {

using namespace std::chrono_literals;

// Every wait below ends far sooner; these are safety nets only.
inline constexpr auto processStartLimit = std::chrono::milliseconds(30s);
inline constexpr auto transferLimit = std::chrono::milliseconds(120s);

// A fresh folder, removed with everything in it when the object goes.
class scratchDir {
public:
    scratchDir() : path_(makeTempDir()) {}
    ~scratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    scratchDir(const scratchDir&) = delete;
    scratchDir& operator=(const scratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A port on 127.0.0.1 that was free a moment ago (the coordinator prints the address it was
// given, so it cannot be asked to pick its own). It lies outside the kernel's ephemeral range:
// a port from that range can be handed to any outgoing connection or port-0 listener on the
// machine between this probe and the child's own bind, and the child then fails to listen.
inline int freeLoopbackPort() {
    int low = 32768, high = 60999;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
    static std::mt19937 random{std::random_device{}()};
    // Below the range first (most systems leave 1024..32767 to fixed listeners), else above it.
    const int below = std::max(0, low - 10000), above = std::max(0, 65535 - high);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int pick = static_cast<int>(random() % static_cast<unsigned>(std::max(1, below + above)));
        const int port = pick < below ? 10000 + pick : high + 1 + (pick - below);
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(s);
        if (free) return port;
    }
    ADD_FAILURE() << "no free loopback port outside the ephemeral range";
    return 0;
}

inline std::string randomBytes(size_t n, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(random() & 0xff);
    return bytes;
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The last log line of a process's standard error, without its time prefix.
inline std::string lastLogMessage(const std::string& err) {
    std::string text = err;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::string line = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    // "HH:MM:SS.uuuuuu message"
    if (line.size() >= 16 && line[2] == ':' && line[5] == ':' && line[8] == '.' && line[15] == ' ')
        return line.substr(16);
    return line;
}

inline int countOf(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// `moravine relay` on ports the system picks, its coordinator on a free 127.0.0.1 port;
// `extra` flags follow the others (a site root, for example).
class relayProcess {
public:
    explicit relayProcess(const std::vector<std::string>& extra = {}) {
        const std::string http = "127.0.0.1:" + std::to_string(freeLoopbackPort());
        std::vector<std::string> argv{
            moravineBinary(), "relay",           "--tcp", "0", "--udp", "0", "--http", http,
            "--key",          dir_ / "relay.key"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        start(argv, dir_.path().string(), http);
    }

    // A relay started by a command line of the caller's (a wrapper that runs `moravine relay`
    // as a service would), whose coordinator listens on `http`.
    relayProcess(const std::vector<std::string>& argv, const std::string& workDir, const std::string& http) {
        start(argv, workDir, http);
    }

    bool ready() const { return !address_.empty() && !coordinator_.empty(); }
    pid_t pid() const { return process_->pid(); }
    // The relay multiaddress on 127.0.0.1, ending in the relay's peer ID.
    const std::string& address() const { return address_; }
    // Every relay multiaddress on 127.0.0.1 it printed (TCP and QUIC).
    const std::vector<std::string>& loopbackAddresses() const { return loopbackAddresses_; }
    const std::string& coordinator() const { return coordinator_; }
    // The relay's log so far.
    std::string errText() { return process_->errText(); }

private:
    void start(const std::vector<std::string>& argv, const std::string& workDir, const std::string& http) {
        process_ = std::make_unique<childProcess>(argv, workDir);
        for (;;) {
            auto line = process_->readLine(processStartLimit);
            if (!line) break;
            if (line->rfind("RELAY_ADDR=/ip4/127.0.0.1/", 0) == 0) {
                if (address_.empty()) address_ = line->substr(11);
                loopbackAddresses_.push_back(line->substr(11));
            }
            if (line->rfind("COORDINATOR=", 0) == 0) {
                coordinator_ = line->substr(12);
                break;
            }
        }
        EXPECT_FALSE(address_.empty()) << process_->errText();
        EXPECT_EQ(coordinator_, "http://" + http) << process_->errText();
    }

    scratchDir dir_;
    std::unique_ptr<childProcess> process_;
    std::string address_;
    std::vector<std::string> loopbackAddresses_;
    std::string coordinator_;
};

// `moravine send` offering one file, up to its waiting line.
class sendProcess {
public:
    sendProcess(const relayProcess& relay, const std::string& file, const std::string& workDir,
                std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{moravineBinary(), "send",          "--file",           file, "--relay",
                                      relay.address(),  "--coordinator", relay.coordinator()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<childProcess>(argv, workDir);
        code_ = process_->waitForLinePrefix("CODE=", processStartLimit).value_or("");
        peer_ = process_->waitForLinePrefix("PEER=", processStartLimit).value_or("");
        sha256_ = process_->waitForLinePrefix("SHA256=", processStartLimit).value_or("");
        waiting_ = process_->readLine(processStartLimit).value_or("");
        EXPECT_EQ(code_.size(), 6u) << process_->errText();
    }

    const std::string& code() const { return code_; }
    const std::string& peer() const { return peer_; }
    const std::string& sha256() const { return sha256_; }
    const std::string& waitingLine() const { return waiting_; }
    childProcess& process() { return *process_; }

    // Waits until the sender's log holds `text` `times` times; what the log holds at the end.
    std::string waitForLog(const std::string& text, int times = 1,
                           std::chrono::milliseconds limit = transferLimit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::string err = process_->errText();
            if (countOf(err, text) >= times || std::chrono::steady_clock::now() >= deadline) return err;
            // The log arrives on a pipe this class does not own; look again shortly.
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    std::unique_ptr<childProcess> process_;
    std::string code_;
    std::string peer_;
    std::string sha256_;
    std::string waiting_;
};

// Claims `code` at the coordinator as a receiver would; the record, or a failure recorded.
inline transfer claimCode(const std::string& coordinator, const std::string& code) {
    transfer record;
    const std::map<std::string, std::string> noFields;
    if (auto err = postJSON(context::background(), coordinator + "/v1/transfers/" + code + "/claim", noFields,
                            record))
        ADD_FAILURE() << "claim " << code << ": " << err.text();
    return record;
}

// What an in-process receiver saw on one transfer stream.
struct streamOutcome {
    std::string failure;  // the first step that failed, with its error; empty when all went well
    wire::streamResponse response;
    std::string body;
    std::string completionSha256;
    std::string route;
};

// A receiver in the test process: a real peer host that dials a sender over its 127.0.0.1
// addresses and speaks the transfer stream protocol, rightly or (through rawStream) not.
class testReceiver {
public:
    explicit testReceiver(const std::filesystem::path& keyPath) {
        auto built = newPeerHost(keyPath);
        if (!built) {
            ADD_FAILURE() << built.err().text();
            return;
        }
        host_ = std::move(*built);
    }
    ~testReceiver() {
        if (host_) host_->close();
    }
    testReceiver(const testReceiver&) = delete;
    testReceiver& operator=(const testReceiver&) = delete;

    // Connects to the sender of `record` over its direct 127.0.0.1 addresses.
    bool connect(const transfer& record) {
        if (!host_) return false;
        auto peer = p2p::peerId::fromString(record.PeerID);
        if (!peer) {
            ADD_FAILURE() << "peer ID " << record.PeerID;
            return false;
        }
        sender_ = *peer;
        std::vector<p2p::multiaddr> loopback;
        for (const auto& text : record.Addresses) {
            auto info = parsePeerAddress(text);
            if (!info) continue;
            for (const auto& a : info->addresses)
                if (a.isLoopback() && !a.isRelayed()) loopback.push_back(a);
        }
        if (auto ec = host_->connect(sender_, loopback, processStartLimit)) {
            ADD_FAILURE() << "connect sender: " << ec.message();
            return false;
        }
        return true;
    }

    // A new transfer stream to the connected sender.
    std::optional<peerStream> rawStream() {
        auto opened = host_->newStream(sender_, {std::string(wire::protocolId)});
        if (!opened) {
            ADD_FAILURE() << "open stream: " << opened.error().message();
            return std::nullopt;
        }
        return peerStream(std::move(*opened));
    }

    // One exchange: request with `capability`, response, body (plain, or chunked when the
    // response says "streaming"), completion frame.
    streamOutcome fetch(const std::string& capability, const std::string& code = "") {
        streamOutcome outcome;
        auto stream = rawStream();
        if (!stream) {
            outcome.failure = "open stream";
            return outcome;
        }
        stream->setDeadlineAfter(transferLimit);
        outcome.route = std::string(routeName(*stream));
        wire::streamRequest request{capability, code};
        if (auto err = wire::writeFrame(*stream, request)) {
            outcome.failure = "write request: " + err.text();
            return outcome;
        }
        if (auto err = wire::readFrame(*stream, outcome.response)) {
            outcome.failure = "read response: " + err.text();
            return outcome;
        }
        if (!outcome.response.OK) {
            // A refusal is the last thing on the stream.
            uint8_t extra[1];
            if (auto after = stream->read(extra); after.count != 0 || !isEndOfData(after.err))
                outcome.failure = "bytes or an error after the refusal";
            return outcome;
        }
        if (outcome.response.Streaming) {
            wire::framedDataReader chunks(*stream);
            uint8_t buffer[65536];
            for (;;) {
                ioResult got = chunks.read(buffer);
                outcome.body.append(reinterpret_cast<const char*>(buffer), got.count);
                if (isEndOfData(got.err)) break;
                if (got.err) {
                    outcome.failure = "read body: " + got.err.text();
                    return outcome;
                }
            }
        } else {
            outcome.body.resize(static_cast<size_t>(outcome.response.Size));
            if (auto err = readFull(*stream,
                                    {reinterpret_cast<uint8_t*>(outcome.body.data()), outcome.body.size()})) {
                outcome.failure = "read body: " + err.text();
                return outcome;
            }
        }
        wire::streamComplete complete;
        if (auto err = wire::readFrame(*stream, complete)) {
            outcome.failure = "read completion: " + err.text();
            return outcome;
        }
        outcome.completionSha256 = complete.SHA256;
        stream->close();
        return outcome;
    }

    p2p::host& host() { return *host_; }
    const p2p::peerId& sender() const { return sender_; }

private:
    std::shared_ptr<p2p::host> host_;
    p2p::peerId sender_;
};

// One `moravine receive` run to its end.
inline processResult runReceive(const relayProcess& relay, const std::string& code, const std::string& out,
                                const std::string& workDir, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{
        moravineBinary(), "receive",           "--code", code, "--relay", relay.address(),
        "--coordinator",  relay.coordinator(), "--out",  out};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runProcess(argv, transferLimit, workDir);
}

}  // namespace moravine::testing
