#pragma once
// A response writer that passes everything on to another and remembers the status that went
// out, for whoever counts responses around a handler.

#include "src/http/handler.hpp"

namespace moravine::http {

class statusRecorder : public responseWriter {
public:
    explicit statusRecorder(responseWriter& inner) : inner_(inner) {}

    boost::beast::http::fields& header() override { return inner_.header(); }
    void writeHeader(int status) override {
        if (!inner_.wroteHeader()) status_ = status;
        inner_.writeHeader(status);
    }
    ioResult write(std::span<const uint8_t> bytes) override { return inner_.write(bytes); }
    using responseWriter::write;
    error flush() override { return inner_.flush(); }
    bool wroteHeader() const override { return inner_.wroteHeader(); }
    void cut() override { inner_.cut(); }

    // The status sent: the first writeHeader's, else 200 (a write, a flush or no answer at all
    // sends 200).
    int status() const { return status_ == 0 ? 200 : status_; }

private:
    responseWriter& inner_;
    int status_ = 0;
};

}  // namespace moravine::http
