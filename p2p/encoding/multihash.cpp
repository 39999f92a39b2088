/*
 * Reads and writes a digest framed by its function code and length. Decoding peels two varints off
 * the front of the input and returns a view, so the caller's bytes must outlive the result.
 */
#include "p2p/encoding/multihash.hpp"

#include "p2p/encoding/errors.hpp"
#include "p2p/encoding/varint.hpp"

namespace p2p {

boost::system::result<multihashView> decodeMultihash(std::span<const uint8_t> input) {
    auto code = readVarint(input);
    if (!code) return code.error();
    input = input.subspan(code->length);
    auto length = readVarint(input);
    if (!length) return length.error();
    input = input.subspan(length->length);
    if (length->value > input.size()) return encodingErrc::truncated;
    if (length->value < input.size()) return encodingErrc::trailingBytes;
    // By now the digest fills the input exactly. Only SHA-256 has its size checked as well: other
    // codes pass with whatever length they declare.
    if (code->value == sha256Multihash && input.size() != sha256DigestLength)
        return encodingErrc::invalidDigestLength;
    return multihashView{code->value, input};
}

std::vector<uint8_t> encodeMultihash(uint64_t code, std::span<const uint8_t> digest) {
    std::vector<uint8_t> out;
    out.reserve(digest.size() + 4);
    appendVarint(out, code);
    appendVarint(out, digest.size());
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

}  // namespace p2p
