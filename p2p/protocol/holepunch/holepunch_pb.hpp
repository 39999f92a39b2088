#pragma once
// The generated DCUtR message; the generator places it under the build tree either as
// p2p/protocol/holepunch/holepunch.pb.h or, when run from p2p/, as protocol/holepunch/holepunch.pb.h.

#if __has_include("p2p/protocol/holepunch/holepunch.pb.h")
#include "p2p/protocol/holepunch/holepunch.pb.h"
#else
#include "protocol/holepunch/holepunch.pb.h"
#endif
