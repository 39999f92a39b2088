/*
 * Carries the receiver's control frames: one request out and one answer in before the body, and
 * one completion frame in after it. The body must be read to its exact end between the two calls,
 * or readCompletion would take body bytes for a frame.
 */
#include "src/transfer/exchange.hpp"

#include "src/protocol/frame.hpp"

namespace moravine {

result<wire::streamResponse> requestTransfer(peerStream& stream, const transfer& record) {
    wire::streamRequest request;
    request.Capability = record.Capability;
    request.Code = record.Code;
    if (auto err = wire::writeFrame(stream, request)) return err;
    wire::streamResponse response;
    if (auto err = wire::readFrame(stream, response)) return err;
    if (!response.OK) return error(response.Error);
    return response;
}

result<wire::streamComplete> readCompletion(peerStream& stream) {
    wire::streamComplete complete;
    if (auto err = wire::readFrame(stream, complete)) return err;
    return complete;
}

}  // namespace moravine
