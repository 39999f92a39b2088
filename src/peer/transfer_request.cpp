/*
 * Reads the request under one deadline, then replaces that with the exchange's.
 */
#include "src/peer/transfer_request.hpp"

#include "src/protocol/frame.hpp"

namespace moravine {

error readTransferRequest(peerStream& stream, wire::streamRequest& request,
                          std::chrono::steady_clock::duration exchangeDeadline) {
    stream.setDeadlineAfter(transferRequestDeadline);
    // A failed read, or undecodable JSON, returns with the short deadline still set.
    if (auto err = wire::readFrame(stream, request, maxTransferRequestSize)) return err;
    stream.setDeadlineAfter(exchangeDeadline);
    return {};
}

}  // namespace moravine
