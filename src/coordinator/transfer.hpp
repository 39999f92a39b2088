#pragma once
// The coordinator's description of one offered file, shared by every side of a transfer, and
// the two request bodies of the coordinator's HTTP routes. Each lists its JSON members once
// (jsonFields, in the order they are written; see src/json/record.hpp).

#include "src/json/json.hpp"
#include "src/json/record.hpp"

#include <cstdint>
#include <string>
#include <tuple>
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

    static constexpr auto jsonFields() {
        using json::member;
        return std::tuple{member("code", &transfer::Code),
                          member("peerId", &transfer::PeerID),
                          member("addresses", &transfer::Addresses),
                          member("name", &transfer::Name),
                          member("size", &transfer::Size),
                          member("sha256", &transfer::SHA256),
                          member("encoding", &transfer::Encoding),
                          member("originalSize", &transfer::OriginalSize),
                          member("ready", &transfer::Ready),
                          member("capability", &transfer::Capability, json::presence::unlessZero),
                          member("createdAt", &transfer::CreatedAt),
                          member("expiresAt", &transfer::ExpiresAt),
                          member("claimed", &transfer::Claimed)};
    }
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

    static constexpr auto jsonFields() {
        using json::member;
        return std::tuple{member("peerId", &transferCreate::PeerID),
                          member("addresses", &transferCreate::Addresses),
                          member("name", &transferCreate::Name),
                          member("size", &transferCreate::Size),
                          member("sha256", &transferCreate::SHA256),
                          member("encoding", &transferCreate::Encoding),
                          member("originalSize", &transferCreate::OriginalSize)};
    }
};

// Body of "POST /v1/transfers/{code}/finalize".
struct transferFinalize {
    std::string Capability;
    std::string SHA256;
    int64_t Size = 0;

    static constexpr auto jsonFields() {
        using json::member;
        return std::tuple{member("capability", &transferFinalize::Capability),
                          member("sha256", &transferFinalize::SHA256),
                          member("size", &transferFinalize::Size)};
    }
};

}  // namespace moravine
