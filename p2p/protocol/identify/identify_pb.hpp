#pragma once
// The generated identify message; the generator places it under the build tree either as
// p2p/protocol/identify/identify.pb.h or, when run from p2p/, as protocol/identify/identify.pb.h.

#if __has_include("p2p/protocol/identify/identify.pb.h")
#include "p2p/protocol/identify/identify.pb.h"
#else
#include "protocol/identify/identify.pb.h"
#endif
