/*
 * Gives the codecs' error codes a Boost.System category, so that a failed decode travels as an
 * ordinary error_code with readable text. make_error_code pairs an enum value with the category
 * returned here, and message() maps the number back to a sentence.
 */
#include "p2p/encoding/errors.hpp"

#include <string>

namespace p2p {

namespace {
class category : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "p2p.encoding"; }
    std::string message(int ev) const override {
        switch (static_cast<encodingErrc>(ev)) {
            case encodingErrc::invalidCharacter:
                return "invalid character in encoded text";
            case encodingErrc::invalidLength:
                return "invalid encoded length";
            case encodingErrc::unsupportedBase:
                return "unsupported multibase encoding";
            case encodingErrc::truncated:
                return "truncated input";
            case encodingErrc::malformedVarint:
                return "malformed varint";
            case encodingErrc::trailingBytes:
                return "unexpected trailing bytes";
            case encodingErrc::unsupportedHash:
                return "unsupported multihash function";
            case encodingErrc::invalidDigestLength:
                return "invalid multihash digest length";
        }
        // Reached for 0 and for numbers outside the enum, since ev is a plain int.
        return "unknown encoding error";
    }
};
}  // namespace

const boost::system::error_category& encodingCategory() {
    // Categories without an id compare by address, so one shared instance is what makes equal
    // codes compare equal.
    static const category instance;
    return instance;
}

}  // namespace p2p
