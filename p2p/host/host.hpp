#pragma once
// The blocking host lives in p2p/blocking/host.hpp; this name stays for application code that
// still includes it from here.

#include "p2p/blocking/host.hpp"
