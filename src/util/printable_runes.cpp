#include "src/util/printable_runes.hpp"

#include <algorithm>

namespace moravine {

bool isPrintableRune(char32_t c) {
    const runeRange* end = printableRuneRanges + printableRuneRangeCount;
    // The first range that ends at or after c; c is printable when that range starts by it.
    const runeRange* r = std::lower_bound(printableRuneRanges, end, c,
                                          [](const runeRange& x, char32_t v) { return x.last < v; });
    return r != end && r->first <= c;
}

}  // namespace moravine
