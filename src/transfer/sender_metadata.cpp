/*
 * Compares a sender's answer with the coordinator's record, after filling in what the answer may
 * leave out. Both checks return false at the first mismatch, and they compare size and digest only
 * once the record has them settled.
 */
#include "src/transfer/sender_metadata.hpp"

namespace moravine {

std::string announcedEncoding(const wire::streamResponse& response) {
    return response.Encoding.empty() ? std::string(identityEncoding) : response.Encoding;
}

int64_t announcedOriginalSize(const wire::streamResponse& response) {
    // An identity answer of size 1000 with no original size yields 1000; a gzip one yields 0,
    // since its wire size says nothing about the decoded size.
    if (response.OriginalSize == 0 && announcedEncoding(response) == identityEncoding) return response.Size;
    return response.OriginalSize;
}

bool senderMatchesRecord(const wire::streamResponse& response, const transfer& record) {
    if (!response.Streaming && response.Size < 0) return false;
    if (response.Name != record.Name) return false;
    const std::string recordEncoding =
        record.Encoding.empty() ? std::string(identityEncoding) : record.Encoding;
    if (announcedEncoding(response) != recordEncoding) return false;
    if (announcedOriginalSize(response) != record.OriginalSize) return false;
    if (record.Ready && (response.Size != record.Size || response.SHA256 != record.SHA256)) return false;
    return true;
}

bool senderAgreesWithClaim(const wire::streamResponse& response, const transfer& record) {
    if (!response.Streaming && response.Size < 0) return false;
    const bool recordFinal = record.Ready || !record.SHA256.empty();
    if (!recordFinal) return true;
    // A chunked body is not bounded by its size.
    if (!response.Streaming && response.Size != record.Size) return false;
    // Chunked answers are held to this too, so one that leaves its digest out fails against a
    // record that names one.
    return response.SHA256 == record.SHA256;
}

}  // namespace moravine
