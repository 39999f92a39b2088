#pragma once
// A POSIX tar stream written as the bytes arrive: ustar headers, with a PAX extended header
// in front of an entry whose name or size does not fit them (a name longer than the name and
// prefix fields allow, a name that is not ASCII, a file of 8 GiB or more, a time past 2242).
// Nothing is buffered: each header, data write and padding goes to the destination at once.
//
// Regular files and folders are written; owner and group are 0 with no names. Thread-safety: one
// thread at a time.

#include "src/util/error.hpp"
#include "src/util/io.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace moravine {

inline constexpr size_t tarBlockSize = 512;

struct tarEntry {
    std::string name;   // the path inside the archive, '/'-separated
    int64_t size = 0;   // data bytes that follow the header
    int64_t mtime = 0;  // seconds since the Unix epoch
    unsigned mode = 0600;
    bool folder = false;  // a folder entry: no data, its name ends in '/'
};

// The header blocks of one entry: a PAX extended header and its records where needed, then
// the ustar header. Errors: "tar: invalid entry" for an empty name, a negative size or time, or a folder with
// data.
result<std::vector<uint8_t>> tarHeaderBlocks(const tarEntry& entry);

class tarWriter final : public byteWriter {
public:
    explicit tarWriter(byteWriter& destination) : destination_(destination) {}

    // Starts an entry; the previous one must have received all of its data.
    error writeHeader(const tarEntry& entry);
    // The current entry's data; more than the entry declared is refused. The padding to a
    // whole block goes out with the entry's last byte.
    ioResult write(std::span<const uint8_t> bytes) override;
    // The end-of-archive marker (two zero blocks). Later calls fail.
    error close();

    // Data bytes the current entry still expects.
    int64_t remaining() const { return remaining_; }

private:
    error put(std::span<const uint8_t> bytes);

    byteWriter& destination_;
    int64_t remaining_ = 0;
    int64_t padding_ = 0;  // zero bytes that follow the current entry's data
    bool closed_ = false;
};

}  // namespace moravine
