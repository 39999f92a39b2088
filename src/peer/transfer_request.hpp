#pragma once
// The sending side's first step on an incoming transfer stream: read the request under a
// short deadline, then give the exchange its long one. A stream that has not sent its
// request soon after opening never will; without the short bound an idle stream would hold
// its handler thread for the whole exchange deadline (a day), and a few peers holding idle
// streams would keep every receiver out.

#include "src/peer/peer_stream.hpp"
#include "src/protocol/messages.hpp"
#include "src/util/error.hpp"

#include <chrono>

namespace moravine {

// How long a transfer stream may take to bring its request frame. A receiver writes it right
// after opening the stream, so it arrives within a round trip; 30 s leaves room for a slow
// relayed path.
inline constexpr std::chrono::seconds transferRequestDeadline{30};

// The largest request frame a sending side reads. A request holds a 64-character capability
// and a six-digit code, about 100 bytes of JSON; 4 KiB leaves room for members a later
// receiver may add. The frame format allows 1 MiB, and a thousand streams each sending
// nearly that much would pin a gigabyte before one of them was refused.
inline constexpr size_t maxTransferRequestSize = 4096;

// Reads one control frame of at most maxTransferRequestSize bytes into `request` within
// transferRequestDeadline; once it is in, the stream's deadline becomes now +
// `exchangeDeadline`. The read's error is returned as it is ("invalid frame size" for a
// larger frame, the deadline's "i/o deadline reached") and the stream is left to the
// caller, which resets it.
error readTransferRequest(peerStream& stream, wire::streamRequest& request,
                          std::chrono::steady_clock::duration exchangeDeadline);

}  // namespace moravine
