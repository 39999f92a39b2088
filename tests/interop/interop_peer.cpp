// Our side of the interoperability tests: the same roles and test protocols as peer.js, on
// our stack. Reports NAME=value lines on standard output.
//
//   interop_peer [--security noise|tls|both] [--listen ADDR] [--dial ADDR/p2p/ID --run steps]
//                [--relay-service] [--reserve RELAY_ADDR/p2p/ID] [--holepunch]
//
// Steps: ping, identify, echo, sink:BYTES, source:BYTES, concurrent:N, connections, direct.
// --relay-service serves circuit relay v2 (hop). --reserve takes a slot on a relay and prints
// CIRCUIT= lines, our addresses through it, after a LIMIT= line if the relay sets one.
// --holepunch upgrades relayed connections (DCUtR), offering loopback addresses too, and
// prints HOLEPUNCH= lines. A /p2p-circuit address given to --dial is reached through its relay.

#include "p2p/blocking/host_builder.hpp"
#include "p2p/blocking/relay_host.hpp"
#include "p2p/protocol/holepunch/attach.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace p2p;

namespace {

// The handlers in serve and the steps in runStep share these ids. The two sides negotiate by exact
// string, so changing one here breaks interoperability unless the other peer changes with it.
constexpr const char* echoProtocol = "/moravine-test/echo/1.0.0";
constexpr const char* sinkProtocol = "/moravine-test/sink/1.0.0";
constexpr const char* sourceProtocol = "/moravine-test/source/1.0.0";

// Lines come from the main thread and from the hole punching observer, so the lock keeps each one
// whole. std::endl flushes every line, which lets a program reading through a pipe act on PEER= or
// ADDR= as soon as it is printed.
std::mutex outMutex;
void say(const std::string& line) {
    std::lock_guard lock(outMutex);
    std::cout << line << std::endl;
}

// Returns the argument after the first match of --name. The bound i + 1 < argc means a name in
// last place, with no value behind it, yields the fallback.
std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == "--" + name) return argv[i + 1];
    return fallback;
}

bool flag(int argc, char** argv, const std::string& name) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] == "--" + name) return true;
    return false;
}

// Wraps a plain function as a coroutine, so it can be passed where an awaitable is expected. fn is
// taken by value and so lives in the coroutine frame; a reference could dangle once the caller's
// temporary is gone.
template <class T>
awaitable<T> now(std::function<T()> fn) {
    co_return fn();
}

// DCUtR in both roles, with a line for every outcome.
bool startHolePunching(host& h) {
    auto core = h.core();
    return h.thread()->call<bool>(
        [core] {
            // The outer lambda is not itself a coroutine: it only builds one, and the inner lambda
            // carries its own copy of core. Nothing in the coroutine therefore depends on the
            // outer closure still existing when it runs.
            return now<bool>([core] {
                holepunch::serviceOptions options;
                // Everything here runs on loopback, which real peers would never offer.
                options.acceptOwnAddress = [](const multiaddr&) { return true; };
                // Peers here answer within milliseconds; a dial that has no answer in a
                // second never will, so the exchange starts sooner.
                options.directDialTimeout = std::chrono::seconds(1);
                auto service = holepunch::attachService(core, core->upgrader(), nullptr, options);
                service->addObserver([](const holepunch::outcome& o) {
                    say(fmt::format("HOLEPUNCH={} side={} attempts={}", o.ec ? o.ec.message() : "ok",
                                    o.side == holepunch::role::server ? "server" : "client", o.attempts));
                });
                return true;
            });
        },
        false);
}

// Takes a slot on the relay at `address` and prints our addresses through it.
bool reserveOn(host& h, std::shared_ptr<relay::relayClient> client, const std::string& address) {
    auto relayAddress = multiaddr::fromString(address);
    if (!relayAddress) return false;
    // The relay's id is needed apart from its transport address, because reserve takes the two
    // separately. An address that does not parse or has no peer id returns false without printing
    // a RESERVE= line.
    auto split = relayAddress->splitPeerId();
    if (!split.peer) return false;
    auto granted = relay::reserve(h, client, *split.peer, {split.transport}, std::chrono::seconds(15));
    if (!granted) {
        say("RESERVE=error " + granted.error().message());
        return false;
    }
    // A 0 in the LIMIT= line stands for a value the relay left out.
    if (granted->limit)
        say(fmt::format("LIMIT=duration={} data={}", granted->limit->duration.value_or(0),
                        granted->limit->data.value_or(0)));
    for (const auto& a : granted->addrs)
        say("CIRCUIT=" + a.toString() + "/p2p-circuit/p2p/" + h.id().toString());
    return true;
}

// Fills out with bytes that depend only on their position in the stream, so either side can
// produce or check any chunk without keeping the rest. Offsets 0, 1 and 2 give 7, 38 and 69;
// offset 9 gives 286 & 0xff = 30. The sequence repeats every 256 bytes.
void pattern(uint64_t offset, std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(((offset + i) * 31 + 7) & 0xff);
}

// Incremental SHA-256 that owns one OpenSSL context for its lifetime. It lets the sink handler and
// the sink step hash transfers of any size without holding them in memory.
class sha256 {
public:
    sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~sha256() { EVP_MD_CTX_free(ctx_); }
    void update(std::span<const uint8_t> b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
    // Finishes the digest and returns it as 64 lowercase hex digits. Call it once, after the last
    // update: the context cannot take more data or be finalised again without a new init.
    std::string hex() {
        unsigned char d[32];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, d, &n);
        std::string out;
        for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// Reads until the remote ends its side, handing each piece to fn.
template <class Fn>
error_code readAll(blockingStream& s, Fn fn) {
    std::vector<uint8_t> buf(1 << 20);
    while (true) {
        auto r = s.read(buf);
        // Bytes are handed over before the error is looked at, so data arriving together with the
        // end of the stream is not lost. The span points into buf, which the next read overwrites,
        // so fn must copy what it wants to keep. A normal end returns an empty error code.
        if (r.count > 0) fn(std::span<const uint8_t>(buf.data(), r.count));
        if (r.ec == asio::error::eof) return {};
        if (r.ec) return r.ec;
    }
}

// Reads a byte at a time so that nothing beyond the newline is consumed. The newline is dropped;
// if the stream ends or fails first, what has arrived so far is returned.
std::string readLine(blockingStream& s) {
    std::string line;
    uint8_t c = 0;
    while (true) {
        auto r = s.read(std::span(&c, 1));
        if (r.ec || r.count == 0 || c == '\n') return line;
        line += static_cast<char>(c);
    }
}

void serve(host& h) {
    // Each piece goes back as soon as it is read, so replies start while the remote may still be
    // sending. Our write side ends only after the remote has ended its own or reading has failed.
    h.setStreamHandler(echoProtocol, [](blockingStream s) {
        readAll(s, [&](std::span<const uint8_t> b) { s.write(b); });
        s.closeWrite();
        s.close();
    });
    // The answer, "count digest" and a newline, is sent only once the remote ends its side, so a
    // client must close its write side before waiting for it.
    h.setStreamHandler(sinkProtocol, [](blockingStream s) {
        sha256 hash;
        uint64_t count = 0;
        readAll(s, [&](std::span<const uint8_t> b) {
            hash.update(b);
            count += b.size();
        });
        std::string answer = fmt::format("{} {}\n", count, hash.hex());
        s.write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
        s.close();
    });
    h.setStreamHandler(sourceProtocol, [](blockingStream s) {
        // The leading "0" makes an empty line parse as 0 instead of throwing. stoull works in base
        // 10 by default, so "0250" is still 250 and not octal.
        uint64_t count = std::stoull("0" + readLine(s));
        std::vector<uint8_t> buf(1 << 20);
        for (uint64_t sent = 0; sent < count;) {
            // The last chunk is cut to what remains: a request for 2500000 bytes goes out as
            // 1048576, 1048576 and 402848.
            size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), count - sent));
            pattern(sent, std::span(buf.data(), n));
            if (s.write(std::span(buf.data(), n))) return;
            sent += n;
        }
        s.close();
    });
}

// Runs one step and prints its result line. Failures to open a stream, to ping or to write in the
// sink step throw, which ends the run in main. A mismatch is only printed and the step still
// returns true, so DONE=ok means that the steps ran; their own lines tell whether the data was
// right.
bool runStep(host& h, const peerId& peer, const std::string& step) {
    // "sink:1000" splits into name "sink" and arg 1000. Without a colon, substr takes the whole
    // string as the name and arg is 0.
    auto colon = step.find(':');
    std::string name = step.substr(0, colon);
    uint64_t arg = colon == std::string::npos ? 0 : std::stoull(step.substr(colon + 1));
    auto open = [&](const char* protocol) {
        auto s = h.newStream(peer, {protocol});
        if (!s) throw std::runtime_error(std::string("open ") + protocol + ": " + s.error().message());
        return std::move(*s);
    };
    if (name == "ping") {
        auto rtt = h.ping(peer);
        if (!rtt) throw std::runtime_error("ping: " + rtt.error().message());
        say(fmt::format("PING={}", std::chrono::duration_cast<std::chrono::microseconds>(*rtt).count()));
    } else if (name == "identify") {
        h.waitForIdentify(peer, std::chrono::seconds(10));
        auto record = h.peers().get(peer);
        std::string agent = record && record->agentVersion ? *record->agentVersion : "";
        auto protocols = h.peers().protocols(peer);
        // Sorted so that the line does not depend on the order in which the protocols are stored.
        std::sort(protocols.begin(), protocols.end());
        std::string joined;
        for (const auto& p : protocols) joined += (joined.empty() ? "" : ",") + p;
        std::string observed;
        for (const auto& a : h.observedAddresses()) observed += (observed.empty() ? "" : ",") + a.toString();
        say(fmt::format("IDENTIFY=agent={} protocols={} observed={}", agent, joined, observed));
    } else if (name == "echo") {
        auto s = open(echoProtocol);
        std::vector<uint8_t> data(100000);
        pattern(0, data);
        std::vector<uint8_t> got;
        // Reads on a second thread while this one writes. The remote echoes as it receives, so
        // with nobody reading, flow control could stall both directions once the buffers fill.
        std::thread reader([&] { readAll(s, [&](auto b) { got.insert(got.end(), b.begin(), b.end()); }); });
        s.write(data);
        s.closeWrite();
        // got is filled by the reader thread without a lock, so it may be compared only after the
        // join.
        reader.join();
        say(std::string("ECHO=") + (got == data ? "ok" : "mismatch"));
    } else if (name == "sink") {
        auto s = open(sinkProtocol);
        sha256 hash;
        std::vector<uint8_t> buf(1 << 20);
        for (uint64_t sent = 0; sent < arg;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), arg - sent));
            pattern(sent, std::span(buf.data(), n));
            hash.update(std::span(buf.data(), n));
            if (auto ec = s.write(std::span(buf.data(), n)))
                throw std::runtime_error("sink write: " + ec.message());
            sent += n;
        }
        // The sink replies only after seeing the end of our data; without this, readLine would
        // wait for an answer that does not come.
        s.closeWrite();
        std::string answer = readLine(s);
        say(std::string("SINK=") +
            (answer == fmt::format("{} {}", arg, hash.hex()) ? "ok" : "mismatch " + answer));
    } else if (name == "source") {
        auto s = open(sourceProtocol);
        std::string request = fmt::format("{}\n", arg);
        s.write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
        s.closeWrite();
        uint64_t got = 0;
        bool same = true;
        std::vector<uint8_t> want;
        auto ec = readAll(s, [&](std::span<const uint8_t> b) {
            // Pieces arrive in whatever sizes the stream delivers, so the expected bytes are
            // rebuilt for each one from the running offset. got must advance after the comparison,
            // not before it.
            want.resize(b.size());
            pattern(got, want);
            same = same && std::equal(b.begin(), b.end(), want.begin());
            got += b.size();
        });
        // All three checks matter: right bytes, the full count and a normal end. A stream that
        // stops after 500 of 1000 correct bytes gives "mismatch 500".
        say(std::string("SOURCE=") + (same && got == arg && !ec ? "ok" : fmt::format("mismatch {}", got)));
    } else if (name == "concurrent") {
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (uint64_t k = 0; k < arg; ++k) {
            // k is copied because the loop goes on changing it; the rest may be captured by
            // reference since every thread is joined before those variables go away.
            threads.emplace_back([&, k] {
                // Does not use open, which throws: an exception leaving a thread function would
                // terminate the process. A stream that cannot be opened just goes uncounted and
                // shows up in the "N of M" result.
                auto s = h.newStream(peer, {echoProtocol});
                if (!s) return;
                std::vector<uint8_t> data(10000), got;
                // Starting at offset k gives neighbouring streams different data, so replies that
                // got crossed between them would not match.
                pattern(k, data);
                s->write(data);
                s->closeWrite();
                readAll(*s, [&](auto b) { got.insert(got.end(), b.begin(), b.end()); });
                if (got == data) ++good;
            });
        }
        for (auto& t : threads) t.join();
        say(std::string("CONCURRENT=") +
            (good == static_cast<int>(arg) ? "ok" : fmt::format("{} of {}", good.load(), arg)));
    } else if (name == "connections") {
        // How we reach the peer now: relayed addresses contain /p2p-circuit.
        std::string joined;
        for (const auto& c : h.connectionsToPeer(peer))
            joined += (joined.empty() ? "" : ",") + c.remoteAddress.toString();
        say("CONNECTIONS=" + joined);
    } else if (name == "direct") {
        // Waits (up to 20 s) for a connection to the peer that does not go through a relay.
        std::optional<multiaddr> direct;
        // 400 tries 50 ms apart make up the 20 seconds. A direct connection that already exists is
        // found on the first pass, without sleeping.
        for (int i = 0; i < 400 && !direct; ++i) {
            for (const auto& c : h.connectionsToPeer(peer))
                if (!c.isRelayed()) direct = c.remoteAddress;
            if (!direct) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        say("DIRECT=" + (direct ? direct->toString() : std::string("none")));
    } else {
        throw std::runtime_error("unknown step " + step);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    auto key = privateKey::generateEd25519();
    if (!key) return 1;
    hostOptions options(std::move(*key));
    std::string security = option(argc, argv, "security", "both");
    // "noise" turns TLS off and "tls" turns Noise off; any other value, including the default
    // "both", leaves the two enabled.
    options.enableTls = security != "noise";
    options.enableNoise = security != "tls";
    // The js peer's concurrency step opens 100 streams at once from one peer, above the default
    // per-peer and per-source shares of handler threads.
    options.maxHandlerThreadsPerPeer = 128;
    options.maxHandlerThreadsPerSource = 128;
    // Port 0 lets the system choose a free port, which is why the ADDR= lines below are built from
    // the host's actual listen addresses.
    options.listenAddresses.push_back(
        multiaddr::fromString(option(argc, argv, "listen", "/ip4/127.0.0.1/tcp/0")).value());
    auto built = newHost(std::move(options));
    if (!built) {
        say("DONE=error " + built.error().message());
        return 1;
    }
    auto h = *built;
    // Handlers are registered before the ADDR= lines are printed, so a peer that dials on seeing
    // one finds the test protocols ready.
    serve(*h);
    say("PEER=" + h->id().toString());
    for (const auto& a : h->listenAddresses()) say("ADDR=" + a.toString() + "/p2p/" + h->id().toString());

    std::string target = option(argc, argv, "dial", "");
    std::string relayAddress = option(argc, argv, "reserve", "");
    bool holePunching = flag(argc, argv, "holepunch");
    bool relayService = flag(argc, argv, "relay-service");
    // The host holds the service weakly: it serves as long as this pointer lives.
    std::shared_ptr<relay::relayService> service;
    if (relayService && !(service = relay::enableService(*h))) return 1;
    // The relay client is needed in three cases: to hold a slot, to upgrade relayed connections,
    // and to dial a target that lies behind a relay.
    if (!relayAddress.empty() || holePunching || target.find("/p2p-circuit") != std::string::npos) {
        auto client = relay::enableClient(*h, h->core()->upgrader());
        if (!client) return 1;
        // Set up before the reservation, so hole punching is attached by the time CIRCUIT=
        // addresses are printed and others can connect through them.
        if (holePunching && !startHolePunching(*h)) return 1;
        if (!relayAddress.empty() && !reserveOn(*h, client, relayAddress)) {
            h->close();
            return 1;
        }
    }
    if (target.empty()) {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        // Keep serving until killed when standard input is not a pipe that ends.
        while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    try {
        auto addr = multiaddr::fromString(target).value();
        auto split = addr.splitPeerId();
        if (!split.peer) throw std::runtime_error("address has no /p2p");
        if (auto ec = h->connect(*split.peer, {split.transport}, std::chrono::seconds(15)))
            throw std::runtime_error("connect: " + ec.message());
        std::string steps = option(argc, argv, "run", "ping");
        size_t start = 0;
        // "ping,echo" runs "ping" from position 0, then "echo" from position 5, where no further
        // comma ends the loop. A trailing comma leaves an empty step, which runStep rejects as
        // unknown. The first step that throws skips the rest.
        while (start <= steps.size()) {
            auto comma = steps.find(',', start);
            std::string step =
                steps.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            runStep(*h, *split.peer, step);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        say("DONE=ok");
    } catch (const std::exception& e) {
        say(std::string("DONE=error ") + e.what());
        h->close();
        return 1;
    }
    h->close();
    return 0;
}
