/*
 * Hashes a file in chunks, counting the bytes as they are fed to the hasher, so digest and size
 * describe the same data. A limit of zero or less yields the digest of empty input.
 */
#include "src/files/file_digest.hpp"

#include "src/files/files.hpp"
#include "src/files/sha256_hasher.hpp"

#include <fcntl.h>

#include <algorithm>
#include <vector>

namespace moravine {

result<fileDigest> fileHash(const std::filesystem::path& path, int64_t limit) {
    auto file = fileHandle::open(path, O_RDONLY);
    if (!file) return file.err();
    sha256Hasher hasher;
    std::vector<uint8_t> buffer(copyBufferSize);
    fileDigest digest;
    while (digest.size < limit) {
        // With a limit of 10 and 4 bytes read, at most 6 more are asked for, so size never passes
        // the limit.
        const auto want = static_cast<size_t>(std::min<int64_t>(limit - digest.size, copyBufferSize));
        auto n = file->read({buffer.data(), want});
        if (!n) return n.err();
        if (*n == 0) break;
        hasher.update({buffer.data(), *n});
        digest.size += static_cast<int64_t>(*n);
    }
    if (auto err = file->close()) return err;
    digest.sha256 = hasher.hexDigest();
    return digest;
}

}  // namespace moravine
