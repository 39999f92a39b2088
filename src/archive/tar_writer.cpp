#include "src/archive/tar_writer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace moravine {

namespace {

constexpr size_t nameField = 100;
constexpr size_t prefixField = 155;
// The largest values 11 octal digits hold: sizes from 8 GiB and times past 2242 need PAX.
constexpr int64_t maxOctal11 = (int64_t{1} << 33) - 1;

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != 0; });
}

// `value` in octal, zero-padded to fill `width - 1` digits, then a NUL.
void putOctal(uint8_t* field, size_t width, uint64_t value) {
    field[width - 1] = 0;
    for (size_t i = width - 1; i-- > 0;) {
        field[i] = static_cast<uint8_t>('0' + (value & 7));
        value >>= 3;
    }
}

// GNU's base-256 form for a number too large for the octal digits: the readers that take
// the PAX record ignore it, older ones still get the right value.
void putBase256(uint8_t* field, size_t width, uint64_t value) {
    for (size_t i = width; i-- > 1;) {
        field[i] = static_cast<uint8_t>(value & 0xff);
        value >>= 8;
    }
    field[0] = 0x80;
}

// Splits `name` into prefix and name fields at a '/', when it fits that way.
bool splitUstarName(std::string_view name, std::string_view& prefix, std::string_view& rest) {
    if (name.size() <= nameField) {
        prefix = {};
        rest = name;
        return true;
    }
    if (name.size() > prefixField + 1 + nameField) return false;
    // The longest prefix that fits leaves the shortest name.
    for (size_t slash = std::min(name.size() - 1, prefixField + 1); slash-- > 0;) {
        if (name[slash] != '/') continue;
        if (slash > prefixField) continue;
        std::string_view tail = name.substr(slash + 1);
        if (tail.empty() || tail.size() > nameField) return false;
        prefix = name.substr(0, slash);
        rest = tail;
        return true;
    }
    return false;
}

// One PAX record, "LEN KEY=VALUE\n", where LEN counts the whole record, itself included.
std::string paxRecord(std::string_view key, std::string_view value) {
    const size_t body = 1 + key.size() + 1 + value.size() + 1;
    size_t length = body + 1;
    while (std::to_string(length).size() + body != length) length = std::to_string(length).size() + body;
    return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// A name that fits the ustar name field and holds only ASCII: what a reader without PAX
// support shows. Its last 100 bytes keep the file's own name visible.
std::string asciiFallback(std::string_view name) {
    std::string out;
    for (char c : name) out.push_back(static_cast<unsigned char>(c) < 0x80 && c != 0 ? c : '_');
    if (out.size() > nameField) out.erase(0, out.size() - nameField);
    return out;
}

void ustarHeader(uint8_t* h, std::string_view prefix, std::string_view name, int64_t size, int64_t mtime,
                 unsigned mode, char type) {
    std::memset(h, 0, tarBlockSize);
    if (!name.empty()) std::memcpy(h, name.data(), std::min(name.size(), nameField));
    putOctal(h + 100, 8, mode & 07777);
    putOctal(h + 108, 8, 0);  // uid
    putOctal(h + 116, 8, 0);  // gid
    if (size <= maxOctal11) {
        putOctal(h + 124, 12, static_cast<uint64_t>(size));
    } else {
        putBase256(h + 124, 12, static_cast<uint64_t>(size));
    }
    putOctal(h + 136, 12, static_cast<uint64_t>(std::min(mtime, maxOctal11)));
    h[156] = static_cast<uint8_t>(type);
    std::memcpy(h + 257, "ustar", 6);  // magic with its NUL
    std::memcpy(h + 263, "00", 2);
    putOctal(h + 329, 8, 0);  // devmajor
    putOctal(h + 337, 8, 0);  // devminor
    if (!prefix.empty()) std::memcpy(h + 345, prefix.data(), std::min(prefix.size(), prefixField));
    // The checksum is summed with its own field read as spaces.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < tarBlockSize; ++i) sum += h[i];
    putOctal(h + 148, 7, sum);  // six digits and a NUL; the space stays
}

int64_t paddingFor(int64_t size) {
    return (static_cast<int64_t>(tarBlockSize) - size % static_cast<int64_t>(tarBlockSize)) %
           static_cast<int64_t>(tarBlockSize);
}

}  // namespace

result<std::vector<uint8_t>> tarHeaderBlocks(const tarEntry& entry) {
    if (entry.name.empty() || entry.size < 0 || entry.mtime < 0 || (entry.folder && entry.size != 0))
        return error("tar: invalid entry");
    // Readers know a folder by its type; the trailing '/' is what older ones look at.
    const std::string fullName = entry.folder && entry.name.back() != '/' ? entry.name + "/" : entry.name;
    std::string records;
    std::string_view prefix;
    std::string_view name;
    std::string fallback;
    if (!isASCII(fullName) || !splitUstarName(fullName, prefix, name)) {
        records += paxRecord("path", fullName);
        fallback = asciiFallback(fullName);
        prefix = {};
        name = fallback;
    }
    if (entry.size > maxOctal11) records += paxRecord("size", std::to_string(entry.size));
    if (entry.mtime > maxOctal11) records += paxRecord("mtime", std::to_string(entry.mtime));

    std::vector<uint8_t> out;
    if (!records.empty()) {
        const int64_t recordsSize = static_cast<int64_t>(records.size());
        out.resize(tarBlockSize + records.size() + static_cast<size_t>(paddingFor(recordsSize)));
        ustarHeader(out.data(), {}, asciiFallback("PaxHeader/" + std::string(name)), recordsSize,
                    std::min(entry.mtime, maxOctal11), 0600, 'x');
        std::memcpy(out.data() + tarBlockSize, records.data(), records.size());
    }
    const size_t at = out.size();
    out.resize(at + tarBlockSize);
    ustarHeader(out.data() + at, prefix, name, entry.size, entry.mtime, entry.mode, entry.folder ? '5' : '0');
    return out;
}

error tarWriter::put(std::span<const uint8_t> bytes) {
    ioResult r = destination_.write(bytes);
    if (r.err) return r.err;
    if (r.count < bytes.size()) return shortWrite();
    return {};
}

error tarWriter::writeHeader(const tarEntry& entry) {
    if (closed_) return error("tar: archive is closed");
    if (remaining_ > 0) return error("tar: previous entry is incomplete");
    auto blocks = tarHeaderBlocks(entry);
    if (!blocks) return blocks.err();
    if (auto err = put(*blocks)) return err;
    remaining_ = entry.size;
    padding_ = paddingFor(entry.size);
    return {};
}

ioResult tarWriter::write(std::span<const uint8_t> bytes) {
    if (closed_) return {0, error("tar: archive is closed")};
    if (static_cast<int64_t>(bytes.size()) > remaining_)
        return {0, error("tar: write beyond the entry's size")};
    if (bytes.empty()) return {};
    ioResult r = destination_.write(bytes);
    remaining_ -= static_cast<int64_t>(r.count);
    if (r.err) return r;
    if (r.count < bytes.size()) return {r.count, shortWrite()};
    if (remaining_ == 0 && padding_ > 0) {
        static constexpr std::array<uint8_t, tarBlockSize> zeros{};
        if (auto err = put({zeros.data(), static_cast<size_t>(padding_)})) return {r.count, err};
        padding_ = 0;
    }
    return r;
}

error tarWriter::close() {
    if (closed_) return error("tar: archive is closed");
    closed_ = true;
    if (remaining_ > 0) return error("tar: last entry is incomplete");
    static constexpr std::array<uint8_t, 2 * tarBlockSize> marker{};
    return put(marker);
}

}  // namespace moravine
