/*
 * Joins a transfer stream to the incoming chain, with an unframing reader in between when the body
 * is chunked. Both the body and the interrupt callback keep a reference to the stream.
 */
#include "src/transfer/response_body.hpp"

namespace moravine {

responseBody::responseBody(peerStream& stream, bool streaming, const downloadPlan& plan,
                           std::atomic<bool>* whole)
    : frames_(streaming ? std::make_unique<wire::framedDataReader>(stream) : nullptr),
      body_(frames_ ? static_cast<byteReader&>(*frames_) : static_cast<byteReader&>(stream),
            optionsFor(stream, plan, whole)) {}

incomingBody::options responseBody::optionsFor(peerStream& stream, const downloadPlan& plan,
                                               std::atomic<bool>* whole) {
    // `readAhead` keeps its default of true, so the stream is read on a separate thread and the
    // interrupt is needed to wake it.
    incomingBody::options o;
    o.wireLimit = plan.wireLimit;
    o.decode = plan.decode;
    o.interrupt = [&stream] { stream.reset(); };
    o.whole = whole;
    return o;
}

}  // namespace moravine
