#include "src/util/debug_flag.hpp"

#include "p2p/core/log.hpp"

namespace moravine {

debugFlag::debugFlag(flagSet& flags) {
    flags.boolVar(&on_, "debug", false,
                  "write the network stack's diagnostic lines (dials, handshakes, relay, hole punching, port "
                  "mapping) to standard error");
}

void debugFlag::apply() const {
    if (on_) p2p::log::enableAll(true);
}

}  // namespace moravine
