#pragma once
// The SHA-256 digest of a file's bytes, as senders announce it: one pass through a
// copyBufferSize buffer.

#include "src/util/error.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

namespace moravine {

// The digest and length of a file as one pass over it read them.
struct fileDigest {
    std::string sha256;  // 64 lowercase hexadecimal characters
    int64_t size = 0;    // bytes read, not the size the file system reports
};

// Reads the file from its start until its end or until `limit` bytes, whichever comes first.
// Errors: "open PATH: ...", "read PATH: ...", "close PATH: ...".
result<fileDigest> fileHash(const std::filesystem::path& path,
                            int64_t limit = std::numeric_limits<int64_t>::max());

}  // namespace moravine
