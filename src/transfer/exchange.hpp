#pragma once
// The receiving side's messages on a transfer stream: the request and the sender's answer
// before the body, the completion frame after it.

#include "src/coordinator/transfer.hpp"
#include "src/peer/peer_stream.hpp"
#include "src/protocol/messages.hpp"
#include "src/util/error.hpp"

namespace moravine {

// Asks for the transfer of `record` (its capability, and its code, which lets an agent that
// offers many transfers find this one; a terminal sender ignores it) and reads the answer.
// Errors: the frames', and a refusal's own text.
result<wire::streamResponse> requestTransfer(peerStream& stream, const transfer& record);

// Reads the completion frame behind the body. Errors: the frame's.
result<wire::streamComplete> readCompletion(peerStream& stream);

}  // namespace moravine
