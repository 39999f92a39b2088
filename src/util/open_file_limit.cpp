#include "src/util/open_file_limit.hpp"

#include <sys/resource.h>

#include <climits>

namespace moravine {

uint64_t raiseOpenFileLimit() {
    struct rlimit limit {};
    // Unknown: assume the common default rather than none.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    rlim_t wanted = limit.rlim_max;
#ifdef __APPLE__
    // macOS reports an unlimited hard limit but refuses a soft one above OPEN_MAX.
    if (wanted == RLIM_INFINITY || wanted > OPEN_MAX) wanted = OPEN_MAX;
#endif
    if (wanted > limit.rlim_cur) {
        struct rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace moravine
