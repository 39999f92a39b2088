/*
 * Turns a handler's writes into one framed response. The status falls back to 200 when a write,
 * flush or finish comes before writeHeader. Small bodies wait in pending_ until they outgrow the
 * limit, a flush asks for them or finish ends the response; commit then settles the framing once
 * and sends the head with the held bytes, and later writes go out through sendBody. All output
 * passes through send, which keeps its first socket error in err_. closeAfter_ gathers the reasons
 * not to reuse the connection, so keepAlive is meaningful only after finish.
 */
#include "src/http/connection_writer.hpp"

#include "src/http/connection.hpp"
#include "src/http/request_body_reader.hpp"

#include <ctime>
#include <stdexcept>

namespace moravine::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Body bytes held back before the header goes out, so that a short reply written in one go
// gets a Content-Length instead of chunked framing.
constexpr size_t bufferedBodyLimit = 4096;

}  // namespace

connectionWriter::connectionWriter(connection& c, const request& req, requestBodyReader& body,
                                   std::string* collect)
    : c_(c), body_(body), isHead_(req.method() == "HEAD"), version_(req.version()), collect_(collect) {}

void connectionWriter::writeHeader(int status) {
    if (status_ != 0) return;
    if (status < 200 || status > 999) throw std::invalid_argument("invalid HTTP status code");
    status_ = status;
    auto cl = header_.find(bhttp::field::content_length);
    if (cl != header_.end()) {
        declared_ = parseContentLength(cl->value());
        // A length that does not parse is removed rather than sent, and the response is framed as
        // if the handler had declared none.
        if (!declared_) header_.erase(bhttp::field::content_length);
    }
}

ioResult connectionWriter::write(std::span<const uint8_t> bytes) {
    if (err_) return {0, err_};
    if (cut_) return {0, error("http: the response was cut")};
    if (status_ == 0) writeHeader(200);
    if (!bodyAllowed(status_)) {
        return {0, error("http: request method or response status code does not allow body")};
    }
    // An empty write fixes the status but must stop here: framed as a chunk it would read
    // "0\r\n\r\n", which is the end marker of the body.
    if (bytes.empty()) return {};
    if (isHead_) {
        written_ += bytes.size();
        return {bytes.size(), {}};
    }
    // The write is refused whole, not trimmed: with 100 declared and 90 written, a write of 20
    // sends nothing and written_ stays 90.
    if (declared_ && written_ + bytes.size() > *declared_) {
        return {0, error("http: wrote more than the declared Content-Length")};
    }
    // Without a declared length, writes of 3000 and 2000 bytes go like this: the first is held,
    // the second would make 5000, so commit sends the 3000 as one chunk and the 2000 follow as
    // another.
    if (!headerSent_) {
        if (pending_.size() + bytes.size() <= bufferedBodyLimit) {
            pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            written_ += bytes.size();
            return {bytes.size(), {}};
        }
        if (auto err = commit(false)) return {0, err};
    }
    if (auto err = sendBody(bytes)) return {0, err};
    written_ += bytes.size();
    return {bytes.size(), {}};
}

error connectionWriter::flush() {
    if (status_ == 0) writeHeader(200);
    if (!headerSent_) return commit(false);
    return err_;
}

void connectionWriter::cut() {
    cut_ = true;
    closeAfter_ = true;
}

void connectionWriter::finish() {
    // A cut response stays unfinished; one whose header has not gone out yet never goes, so
    // the client sees the connection close without an answer.
    if (cut_) return;
    if (status_ == 0) writeHeader(200);
    if (!headerSent_) {
        commit(true);
    } else if (framing_ == bodyFraming::chunked && !err_) {
        static constexpr std::string_view lastChunk = "0\r\n\r\n";
        send({asio::buffer(lastChunk.data(), lastChunk.size())});
    }
    // With 100 declared and 60 written, a reused connection would have the client take the next
    // response's first 40 bytes for the missing ones. Length framing implies that declared_ has a
    // value.
    if (framing_ == bodyFraming::length && written_ < *declared_) closeAfter_ = true;
}

error connectionWriter::commit(bool final) {
    headerSent_ = true;
    body_.noteHeaderSent();
    // A client still waiting to send its body would take the next request's bytes for it.
    if (body_.continuePending()) closeAfter_ = true;
    // closeAfter_ has to be final before this point, since the plan decides whether the head
    // announces "Connection: close".
    auto plan = planFraming({.status = status_,
                             .isHead = isHead_,
                             .version = version_,
                             .declared = declared_,
                             .final = final,
                             .heldBytes = pending_.size(),
                             .closeAfter = closeAfter_});
    framing_ = plan.framing;
    declared_ = plan.length;
    closeAfter_ = plan.closeAfter;
    applyFraming(header_, plan, httpDate(std::time(nullptr)));
    head_ = responseHead(version_, status_, header_);

    // The buffers only point at head_, chunk and pending_, so none of these may change until send
    // returns; pending_ is cleared after it for that reason.
    std::vector<asio::const_buffer> buffers{asio::buffer(head_)};
    std::string chunk;
    if (!pending_.empty() && framing_ != bodyFraming::none) {
        if (framing_ == bodyFraming::chunked) {
            chunk = chunkHead(pending_.size());
            buffers.push_back(asio::buffer(chunk));
            buffers.push_back(asio::buffer(pending_));
            buffers.push_back(asio::buffer("\r\n", 2));
        } else {
            buffers.push_back(asio::buffer(pending_));
        }
    }
    auto err = send(buffers);
    pending_.clear();
    pending_.shrink_to_fit();
    return err;
}

error connectionWriter::sendBody(std::span<const uint8_t> bytes) {
    switch (framing_) {
        case bodyFraming::none:
            return {};
        case bodyFraming::length:
        case bodyFraming::untilClose:
            return send({asio::buffer(bytes.data(), bytes.size())});
        case bodyFraming::chunked: {
            auto chunk = chunkHead(bytes.size());
            return send(
                {asio::buffer(chunk), asio::buffer(bytes.data(), bytes.size()), asio::buffer("\r\n", 2)});
        }
    }
    return {};
}

// After a socket error each later call returns that error without touching the socket again. In
// collecting mode the bytes are copied, so the caller's buffers need not outlive the call.
error connectionWriter::send(const std::vector<asio::const_buffer>& buffers) {
    if (err_) return err_;
    if (collect_) {
        for (const auto& b : buffers) collect_->append(static_cast<const char*>(b.data()), b.size());
        return {};
    }
    auto [ec, n] = c_.writeBlocking(buffers);
    if (ec) {
        err_ = error::fromCode(ec);
        closeAfter_ = true;
    }
    return err_;
}

}  // namespace moravine::http::detail
