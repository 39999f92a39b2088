/*
 * Gives the syncErrc codes their Boost error category and fixed message texts.
 */
#include "src/sync/errors.hpp"

#include <string>

namespace moravine {

namespace {

class syncCategoryImpl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "moravine.sync"; }
    std::string message(int ev) const override {
        switch (static_cast<syncErrc>(ev)) {
            case syncErrc::closedPipe:
                return "io: read/write on closed pipe";
            case syncErrc::canceled:
                return "context canceled";
            case syncErrc::deadlineExceeded:
                return "context deadline exceeded";
        }
        // Reached for numbers outside the enum, such as 0 or 4, which the cast lets through.
        return "sync error";
    }
};

}  // namespace

const boost::system::error_category& syncCategory() {
    // Boost compares categories without an id by address, so all codes must share this one
    // instance.
    static const syncCategoryImpl instance;
    return instance;
}

}  // namespace moravine
