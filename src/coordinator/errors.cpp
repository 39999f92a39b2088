/*
 * Two error categories turn the registry's and the store's numeric codes into text. An error code
 * made by make_error_code carries a number and a reference to its category, and message() casts
 * the number back to the enum to choose the text. Both accessors hand out one static object,
 * because Boost tells such categories apart by their address.
 */
#include "src/coordinator/errors.hpp"

#include <string>

namespace moravine {

namespace {

class registryCategoryImpl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "moravine.registry"; }
    std::string message(int ev) const override {
        switch (static_cast<registryErrc>(ev)) {
            case registryErrc::invalidMetadata:
                return "invalid transfer metadata";
            case registryErrc::busy:
                return "coordinator is busy";
            case registryErrc::alreadyClaimed:
                return "code has already been claimed";
            case registryErrc::notFound:
                return "code not found or expired";
            case registryErrc::invalidCapability:
                return "invalid sender capability";
            case registryErrc::unavailable:
                return "transfer registry unavailable";
        }
        // Reached for a number that no enumerator has, such as 0 or 7. Without a default case, a
        // compiler can warn when a new enumerator lacks a text.
        return "registry error";
    }
};

class storeCategoryImpl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "moravine.store"; }
    std::string message(int ev) const override {
        switch (static_cast<storeErrc>(ev)) {
            case storeErrc::full:
                return "store is out of memory";
        }
        return "store error";
    }
};

}  // namespace

const boost::system::error_category& registryCategory() {
    static const registryCategoryImpl instance;
    return instance;
}

const boost::system::error_category& storeCategory() {
    static const storeCategoryImpl instance;
    return instance;
}

}  // namespace moravine
