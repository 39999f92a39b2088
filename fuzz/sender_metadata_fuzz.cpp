// A sender's answer against the coordinator's record, as an agent checks them before a
// download starts: the answer read from its control frame, the record decoded from the JSON the
// coordinator sent. Input: bits 0-3 of the first byte, how many bytes one read of the answer
// returns; then the answer's frame (4-byte length and JSON) and, after it, the record's JSON.
//
// An answer the check admits announces exactly the record's name, encoding and size before
// compression (with absent values read as the check documents them), the record's size and
// digest once the record is final, and a size that is not negative for a plain body.

#include "fuzz/chunk_reader.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/json/json.hpp"
#include "src/protocol/frame.hpp"
#include "src/protocol/messages.hpp"
#include "src/transfer/sender_metadata.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace {

using namespace moravine;

void check(bool condition) {
    if (!condition) std::abort();
}

void checkAdmitted(const wire::streamResponse& response, const transfer& record) {
    check(response.Name == record.Name);
    const std::string recordEncoding =
        record.Encoding.empty() ? std::string(identityEncoding) : record.Encoding;
    check(announcedEncoding(response) == recordEncoding);
    check(announcedOriginalSize(response) == record.OriginalSize);
    if (record.Ready) check(response.Size == record.Size && response.SHA256 == record.SHA256);
    if (!response.Streaming) check(response.Size >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::span<const uint8_t> input(data + 1, size - 1);
    fuzzing::chunkReader reader(input, data[0] % 16 + 1);
    wire::streamResponse response;
    if (wire::readFrame(reader, response)) return 0;
    const auto rest = input.last(reader.left());
    transfer record;
    if (json::decodeWhole(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()), record))
        return 0;

    const bool admitted = senderMatchesRecord(response, record);
    if (admitted) checkAdmitted(response, record);

    // The terminal sender's form of an admitted answer, without "encoding" and "originalSize",
    // is admitted too when the record is of a plain file of that size.
    wire::streamResponse terse = response;
    terse.Encoding.clear();
    terse.OriginalSize = 0;
    const bool plainRecord = (record.Encoding.empty() || record.Encoding == identityEncoding) &&
                             record.OriginalSize == response.Size;
    if (admitted && plainRecord) check(senderMatchesRecord(terse, record));

    // An answer that differs from an admitted one in its name is refused.
    if (admitted) {
        wire::streamResponse renamed = response;
        renamed.Name += "x";
        check(!senderMatchesRecord(renamed, record));
    }
    return 0;
}
