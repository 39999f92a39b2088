#pragma once
// Tar entries made by hand, as any writer (or an attacker) could make them: links, devices and
// names our own writer never produces, for the extracting side to refuse.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace moravine::testing {

// A ustar header block, checksum included. `type` is the tar type flag ('0' a file, '2' a
// symbolic link, '3' a character device, ...).
inline std::string tarHeader(const std::string& name, char type, size_t size, const std::string& link = "") {
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(h.data() + 100, 8, "%07o", 0644);
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    std::snprintf(h.data() + 124, 12, "%011zo", size);
    std::snprintf(h.data() + 136, 12, "%011o", 0);
    h[156] = type;
    std::memcpy(h.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
    std::memcpy(h.data() + 257, "ustar", 6);
    std::memcpy(h.data() + 263, "00", 2);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    std::snprintf(h.data() + 148, 7, "%06o", sum);
    return h;
}

// A regular file's header, data and padding.
inline std::string tarFile(const std::string& name, const std::string& bytes) {
    return tarHeader(name, '0', bytes.size()) + bytes + std::string((512 - bytes.size() % 512) % 512, '\0');
}

// The end-of-archive marker.
inline std::string tarEnd() {
    return std::string(1024, '\0');
}

}  // namespace moravine::testing
