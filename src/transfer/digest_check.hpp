#pragma once
// The one test of a received body's digest. A receiver hashes the wire bytes as they pass
// (before any decoding) and holds up to three other statements of what they should hash to:
// the sending side's closing word (the completion frame, or the finalized upload when the
// agent reads its own upload), the digest the sender announced in its response, and the
// coordinator's record. The closing word must be there and agree; the other two bind only
// when they say something.
//
// Pure: no I/O, so every combination is tested as a table.

#include "src/coordinator/transfer.hpp"
#include "src/protocol/messages.hpp"

#include <optional>
#include <string>

namespace moravine {

struct digestWitnesses {
    std::string computed;   // what the receiver hashed
    std::string closing;    // the completion frame's, or the finalized upload's
    std::string announced;  // the sender's response; empty while the sender did not know it
    // The coordinator's record, once it binds: the record is Ready or names a digest.
    std::optional<std::string> recorded;
};

// The witnesses of a download over a transfer stream.
digestWitnesses streamWitnesses(std::string computed, const wire::streamComplete& complete,
                                const wire::streamResponse& response, const transfer& record);

// True when `closing` is a whole digest (64 characters) equal to `computed`, `announced` is
// empty or equal to it, and `recorded`, when it binds, equals it.
bool digestVerified(const digestWitnesses& w);

}  // namespace moravine
