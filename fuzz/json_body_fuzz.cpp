// Arbitrary request bodies through decodeJSON, into each record the coordinator and the agent
// read from a client; the first input byte picks the record, the second how many bytes each
// body read hands out. A body either decodes, and then the record encodes to JSON that decodes
// to the same record, or gets the one 400 reply.

#include "fuzz/fuzz_checks.hpp"
#include "src/agent/api_requests.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/http/json_io.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

namespace moravine {

// The agent's request records have no encoder of their own: the fields they carry, in order.
// In the records' namespace, where the JSON writer looks for them.
void toJSON(json::writer& w, const uploadBeginRequest& r) {
    w.beginObject();
    w.member("name", r.name);
    w.member("size", r.size);
    w.member("encoding", r.encoding);
    w.member("wireSize", r.wireSize);
    w.member("segments", r.segments);
    w.member("streaming", r.streaming);
    w.member("live", r.live);
    w.endObject();
}

void toJSON(json::writer& w, const uploadFinishRequest& r) {
    w.beginObject();
    w.member("wireSize", r.wireSize);
    w.endObject();
}

void toJSON(json::writer& w, const archiveBeginRequest& r) {
    w.beginObject();
    w.member("name", r.name);
    w.member("size", r.size);
    w.member("compress", r.compress);
    w.member("live", r.live);
    w.endObject();
}

}  // namespace moravine

namespace {

using namespace moravine;

using p2p::fuzzing::check;

// A request body as the server hands it to a handler: the input in reads of a fixed size.
class sliceReader final : public byteReader {
public:
    sliceReader(std::span<const uint8_t> input, size_t perRead) : input_(input), perRead_(perRead) {}

    ioResult read(std::span<uint8_t> buffer) override {
        if (buffer.empty()) return {};
        if (input_.empty()) return {0, endOfData()};
        size_t n = std::min({buffer.size(), perRead_, input_.size()});
        std::memcpy(buffer.data(), input_.data(), n);
        input_ = input_.subspan(n);
        return {n, {}};
    }

private:
    std::span<const uint8_t> input_;
    size_t perRead_;
};

// Keeps the status and body a handler writes.
class collectingWriter final : public http::responseWriter {
public:
    boost::beast::http::fields& header() override { return header_; }
    void writeHeader(int status) override {
        if (status_ == 0) status_ = status;
    }
    ioResult write(std::span<const uint8_t> bytes) override {
        writeHeader(200);
        body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {bytes.size(), {}};
    }
    error flush() override {
        writeHeader(200);
        return {};
    }
    bool wroteHeader() const override { return status_ != 0; }

    int status() const { return status_; }
    const std::string& body() const { return body_; }

private:
    boost::beast::http::fields header_;
    int status_ = 0;
    std::string body_;
};

template <class T>
void decodeBody(std::span<const uint8_t> input, size_t perRead) {
    sliceReader body(input, perRead);
    auto made = http::request::make("POST", "/v1/transfers", 11, {});
    check(made.has_value());
    http::request r = std::move(made).value();
    r.setBody(&body);
    collectingWriter w;
    T target;
    if (!http::decodeJSON(w, r, target)) {
        check(w.status() == 400 && w.body() == "{\"error\":\"invalid JSON\"}\n");
        return;
    }
    check(!w.wroteHeader());
    // What a client may send, we can send back: the record's own JSON reads as the same record.
    std::string text = json::encode(target);
    T again;
    check(!json::decode(text, again));
    check(json::encode(again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t perRead = data[1] % 32 + 1;
    std::span<const uint8_t> input(data + 2, size - 2);
    switch (data[0] % 5) {
        case 0:
            decodeBody<transferCreate>(input, perRead);
            break;
        case 1:
            decodeBody<transferFinalize>(input, perRead);
            break;
        case 2:
            decodeBody<uploadBeginRequest>(input, perRead);
            break;
        case 3:
            decodeBody<uploadFinishRequest>(input, perRead);
            break;
        case 4:
            decodeBody<archiveBeginRequest>(input, perRead);
            break;
    }
    return 0;
}
