#include "src/transfer/download_plan.hpp"

namespace moravine {

downloadPlan planDownload(const bodyShape& shape, bool storedBytesWanted, bodySink sink) {
    downloadPlan plan;
    const bool keepStored = storedBytesWanted && (sink == bodySink::file || !shape.chunked);
    plan.decode = shape.gzip && !keepStored;
    if (shape.chunked) return plan;
    plan.wireLimit = shape.wireSize;
    plan.contentEncodingGzip = shape.gzip && keepStored;
    // The decoded size is only as good as the announcement it came with, which is checked
    // against the coordinator's record once the wire size is known as well.
    if (!plan.contentEncodingGzip && shape.wireSize) plan.contentLength = shape.originalSize;
    return plan;
}

}  // namespace moravine
