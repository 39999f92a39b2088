#include "src/util/io_errors.hpp"

#include <string>

namespace moravine {

namespace {

class ioCategoryImpl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "moravine.io"; }
    std::string message(int ev) const override {
        switch (static_cast<ioErrc>(ev)) {
            case ioErrc::endOfData:
                return "EOF";
            case ioErrc::unexpectedEnd:
                return "unexpected EOF";
            case ioErrc::shortWrite:
                return "short write";
        }
        return "stream error";
    }
};

}  // namespace

const boost::system::error_category& ioCategory() {
    static const ioCategoryImpl instance;
    return instance;
}

}  // namespace moravine
