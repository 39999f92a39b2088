#pragma once
// The --debug flag every mode takes: it turns on the network stack's diagnostic lines
// (dials, handshakes, muxer sessions, identify, relay reservations and circuits, hole
// punching, port mapping) on standard error, beside the mode's own log lines. Off, the stack
// writes nothing and formats nothing.

#include "src/util/flags.hpp"

namespace moravine {

class debugFlag {
public:
    // Adds --debug to `flags`; the object must outlive their parse.
    explicit debugFlag(flagSet& flags);
    debugFlag(const debugFlag&) = delete;
    debugFlag& operator=(const debugFlag&) = delete;

    // After the parse: switches the stack's log on when the flag was given.
    void apply() const;

private:
    bool on_ = false;
};

}  // namespace moravine
