#pragma once
// The lasting identity of a peer: a libp2p private key kept in a key file, so the peer ID
// survives restarts.

#include "p2p/crypto/private_key.hpp"
#include "src/util/error.hpp"

#include <filesystem>

namespace moravine {

// Loads the key file at `path`: exactly one libp2p PrivateKey protobuf message, of any key
// type libp2p defines. A missing file is created with a new Ed25519 key (68 bytes, mode 0600,
// missing parent folders 0700, the umask applying as usual); an existing file is never
// rewritten, and one that does not decode is an error rather than replaced, so the peer ID
// never changes behind the user's back. Processes that start together on a missing file
// agree on one key: the file appears complete in a single step and is never overwritten.
// Errors: open/read/mkdir/write failures with the path ("open PATH: Permission denied"),
// or the key decoding error ("malformed key").
result<p2p::privateKey> loadIdentity(const std::filesystem::path& path);

}  // namespace moravine
