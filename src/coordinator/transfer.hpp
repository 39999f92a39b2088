#pragma once
// The coordinator's description of one offered file, shared by every side of a transfer, and
// the two request bodies of the coordinator's HTTP routes.

#include "src/json/json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace moravine {

struct transfer {
    std::string Code;                    // six decimal digits, leading zeros kept
    std::string PeerID;                  // the sender's peer ID, as the sender wrote it
    std::vector<std::string> Addresses;  // the sender's multiaddresses, in the sender's order
    std::string Name;                    // the last path element of the offered name
    int64_t Size = 0;                    // bytes on the peer stream (after encoding)
    std::string SHA256;                  // hex digest of those bytes; empty while unknown
    std::string Encoding;                // "identity" or "gzip"
    int64_t OriginalSize = 0;            // the file's size after decoding
    bool Ready = false;                  // SHA256 is known
    std::string Capability;              // 64 hex characters; left out of JSON when empty
    int64_t CreatedAt = 0;               // Unix seconds
    int64_t ExpiresAt = 0;               // Unix seconds: CreatedAt + 1800
    bool Claimed = false;
};

// Body of "POST /v1/transfers".
struct transferCreate {
    std::string PeerID;
    std::vector<std::string> Addresses;
    std::string Name;
    int64_t Size = 0;
    std::string SHA256;
    std::string Encoding;
    int64_t OriginalSize = 0;  // 0: the same as Size
};

// Body of "POST /v1/transfers/{code}/finalize".
struct transferFinalize {
    std::string Capability;
    std::string SHA256;
    int64_t Size = 0;
};

void toJSON(json::writer& w, const transfer& t);
bool fromJSON(const json::fields& f, transfer& t);
void toJSON(json::writer& w, const transferCreate& t);
bool fromJSON(const json::fields& f, transferCreate& t);
void toJSON(json::writer& w, const transferFinalize& t);
bool fromJSON(const json::fields& f, transferFinalize& t);

}  // namespace moravine
