#include "src/peer/peer_stream.hpp"

#include "tests/peer/peer_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace moravine {
namespace {

using namespace testing;
constexpr std::string_view echoProtocol = "/moravine-test/echo/1";
constexpr std::string_view silentProtocol = "/moravine-test/silent/1";
constexpr std::string_view resetProtocol = "/moravine-test/reset/1";

class PeerStream : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = makePeerHost(dir_.path() / "server.key");
        client_ = makePeerHost(dir_.path() / "client.key");
        ASSERT_TRUE(server_ && client_);
        server_->setStreamHandler(std::string(echoProtocol), [](p2p::blockingStream raw) {
            peerStream s(std::move(raw));
            std::vector<uint8_t> buffer(64 * 1024);
            while (true) {
                ioResult r = s.read(buffer);
                if (r.count > 0 && s.write(std::span(buffer.data(), r.count)).err) return;
                if (r.err) break;
            }
            s.close();
        });
        server_->setStreamHandler(std::string(silentProtocol), [this](p2p::blockingStream raw) {
            peerStream s(std::move(raw));
            released_.wait();
            s.reset();
        });
        server_->setStreamHandler(std::string(resetProtocol), [](p2p::blockingStream raw) {
            peerStream s(std::move(raw));
            std::array<uint8_t, 1> one{};
            s.read(one);
            s.reset();
        });
        connectLoopback(*client_, *server_);
    }
    void TearDown() override {
        released_.open();
        if (client_) client_->close();
        if (server_) server_->close();
    }

    peerStream open(std::string_view protocol) {
        auto raw = client_->newStream(server_->id(), {std::string(protocol)});
        EXPECT_TRUE(raw) << (raw ? "" : raw.error().message());
        return raw ? peerStream(std::move(*raw)) : peerStream();
    }

    tempFolder dir_;
    std::shared_ptr<p2p::host> server_;
    std::shared_ptr<p2p::host> client_;
    p2p::testing::gate released_;
};

TEST_F(PeerStream, CarriesBytesBothWaysAndEndsWithEndOfData) {
    peerStream s = open(echoProtocol);
    ASSERT_TRUE(s.valid());
    EXPECT_EQ(s.protocol(), echoProtocol);
    EXPECT_EQ(s.remotePeer(), server_->id());

    // More than one yamux window, written from one thread while another reads.
    const auto sent = p2p::testing::pattern(5 * 1024 * 1024 + 17, 3);
    std::thread writer([&] {
        ioResult w = s.write(sent);
        EXPECT_FALSE(w.err) << w.err.text();
        EXPECT_EQ(w.count, sent.size());
        EXPECT_FALSE(s.closeWrite());
    });
    std::vector<uint8_t> got(sent.size());
    error err = readFull(s, got);
    writer.join();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(got, sent);

    std::array<uint8_t, 16> more{};
    ioResult end = s.read(more);
    EXPECT_EQ(end.count, 0u);
    EXPECT_TRUE(isEndOfData(end.err)) << end.err.text();
    EXPECT_EQ(end.err.text(), "EOF");
    EXPECT_FALSE(s.close());
}

TEST_F(PeerStream, ADeadlineEndsABlockedReadAndLaterWrites) {
    peerStream s = open(silentProtocol);
    ASSERT_TRUE(s.valid());
    s.setDeadlineAfter(300ms);
    std::array<uint8_t, 16> buffer{};
    ioResult r = s.read(buffer);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.err.text(), peerStream::deadlineExceeded().text());
    EXPECT_FALSE(isEndOfData(r.err));

    const std::array<uint8_t, 3> bytes{1, 2, 3};
    ioResult w = s.write(bytes);
    EXPECT_EQ(w.count, 0u);
    EXPECT_EQ(w.err.text(), "i/o deadline reached");
}

TEST_F(PeerStream, ALaterDeadlineReplacesAnEarlierOne) {
    peerStream s = open(silentProtocol);
    ASSERT_TRUE(s.valid());
    auto start = std::chrono::steady_clock::now();
    s.setDeadlineAfter(200ms);
    s.setDeadline(std::chrono::steady_clock::time_point::max());
    s.setDeadline(start + 700ms);
    std::array<uint8_t, 16> buffer{};
    ioResult r = s.read(buffer);
    EXPECT_EQ(r.err.text(), "i/o deadline reached");
    // The first deadline would have ended the read long before.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
}

TEST_F(PeerStream, ARemoteResetIsAnErrorNotTheEndOfData) {
    peerStream s = open(resetProtocol);
    ASSERT_TRUE(s.valid());
    const std::array<uint8_t, 1> one{1};
    ASSERT_FALSE(s.write(one).err);
    std::array<uint8_t, 16> buffer{};
    ioResult r = s.read(buffer);
    EXPECT_EQ(r.count, 0u);
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(isEndOfData(r.err)) << r.err.text();
}

TEST_F(PeerStream, AnEmptyStreamFailsInsteadOfCrashing) {
    peerStream s;
    EXPECT_FALSE(s.valid());
    std::array<uint8_t, 4> buffer{};
    EXPECT_TRUE(s.read(buffer).err);
    EXPECT_TRUE(s.write(buffer).err);
    EXPECT_TRUE(s.close());
}

}  // namespace
}  // namespace moravine
