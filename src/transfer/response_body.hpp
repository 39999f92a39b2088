#pragma once
// The body that follows a sender's response on its transfer stream, as every receiver reads
// it: unframed first when the sender streams it in chunks, then through the incoming chain
// (read-ahead, SHA-256 of the wire bytes, gzip decoding) the download plan asks for. Leaving
// early resets the stream, which wakes a read that waits on the sender.
//
// Thread-safety: one consuming thread; the stream must outlive this.

#include "src/peer/peer_stream.hpp"
#include "src/protocol/framed_data_reader.hpp"
#include "src/transfer/download_plan.hpp"
#include "src/transfer/incoming_body.hpp"

#include <atomic>
#include <memory>

namespace moravine {

class responseBody {
public:
    // `whole` as incomingBody's option of that name.
    responseBody(peerStream& stream, bool streaming, const downloadPlan& plan,
                 std::atomic<bool>* whole = nullptr);

    incomingBody& body() { return body_; }

private:
    static incomingBody::options optionsFor(peerStream& stream, const downloadPlan& plan,
                                            std::atomic<bool>* whole);

    std::unique_ptr<wire::framedDataReader> frames_;  // before body_, which reads through it
    incomingBody body_;
};

}  // namespace moravine
