#pragma once
// Whether a sender's answer agrees with what the coordinator handed to this agent when it
// claimed the code. A receiver refuses a sender that announces another file than the one
// the code was issued for, before anything reaches the browser.
//
// The terminal sender leaves "encoding" and "originalSize" out of its answer, because its
// bytes are always the file itself; the coordinator's record of such a transfer says
// "identity" and the size. So an absent encoding reads as "identity", and with "identity"
// an absent original size reads as the answer's size. Anything actually announced must match.

#include "src/coordinator/transfer.hpp"
#include "src/protocol/messages.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace moravine {

inline constexpr std::string_view identityEncoding = "identity";
inline constexpr std::string_view gzipEncoding = "gzip";

// The encoding a response announces, "identity" when it names none.
std::string announcedEncoding(const wire::streamResponse& response);
// The size before compression a response announces, its wire size when it names none and
// the bytes are not compressed.
int64_t announcedOriginalSize(const wire::streamResponse& response);

// The checks before a download starts: a plain body has a size that is not negative; name,
// encoding and original size are those of the record; once the record is Ready, the size
// and the digest are the record's too.
bool senderMatchesRecord(const wire::streamResponse& response, const transfer& record);

// The terminal receiver's checks, which its senders of every kind pass: a plain body has a
// size that is not negative; once the record is final (Ready, or its digest known), a plain
// body's size and the announced digest are the record's. A code claimed while its sender was
// still taking in the file has neither its final size nor its digest yet; the sender's then
// arrive with the response or the completion frame.
bool senderAgreesWithClaim(const wire::streamResponse& response, const transfer& record);

}  // namespace moravine
