#include "src/agent/download_headers.hpp"

#include "src/files/files.hpp"
#include "src/util/quote.hpp"

namespace moravine {

std::string contentDisposition(std::string_view name) {
    return "attachment; filename=" + quoteText(lastPathElement(name));
}

void setDownloadHeaders(http::responseWriter& w, std::string_view name, std::string_view route) {
    w.header().set(boost::beast::http::field::content_type, "application/octet-stream");
    w.header().set(boost::beast::http::field::content_disposition, contentDisposition(name));
    w.header().set("X-Moravine-Route", route);
}

bool wantsRaw(const http::request& r) {
    return r.query("raw") == "1";
}

void setPlannedBodyHeaders(http::responseWriter& w, const downloadPlan& plan) {
    if (plan.contentEncodingGzip) w.header().set(boost::beast::http::field::content_encoding, "gzip");
    // Zero bytes have no last byte to hold back until verification (verifiedBodyWriter), so
    // an empty body goes out chunked, where a failure can still cut it.
    if (plan.contentLength && *plan.contentLength > 0)
        w.header().set(boost::beast::http::field::content_length, std::to_string(*plan.contentLength));
}

}  // namespace moravine
