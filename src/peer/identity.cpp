#include "src/peer/identity.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace moravine {

namespace {

using p2p::privateKey;

error systemError(std::string_view operation, const std::filesystem::path& path, int code) {
    return error::fromCode(boost::system::error_code(code, boost::system::system_category()))
        .wrap(std::string(operation) + " " + path.string());
}

class fileDescriptor {
public:
    explicit fileDescriptor(int fd) : fd_(fd) {}
    fileDescriptor(const fileDescriptor&) = delete;
    fileDescriptor& operator=(const fileDescriptor&) = delete;
    ~fileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Reads the key file. Key files are tiny; reading stops one byte past the largest key we
// would accept, so a huge file costs no memory and still fails to decode.
struct readResult {
    int errorCode = 0;  // errno of the failed step, 0 on success
    bool openFailed = false;
    p2p::secureBytes bytes;
};

readResult readKeyFile(const std::filesystem::path& path) {
    readResult r;
    fileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        r.errorCode = errno;
        r.openFailed = true;
        return r;
    }
    const size_t limit = privateKey::maxEncodedLength + 1;
    r.bytes.resize(limit);
    size_t used = 0;
    while (used < limit) {
        ssize_t n = ::read(fd.get(), r.bytes.data() + used, limit - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.errorCode = errno;
            return r;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    r.bytes.resize(used);
    return r;
}

result<privateKey> decodeKey(const p2p::secureBytes& bytes) {
    auto key = privateKey::fromBytes(bytes);
    if (!key) return error::fromCode(key.error());
    return std::move(*key);
}

// Creates every missing folder of `folder` with mode 0700; existing ones stay as they are.
error createFolders(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        int code = errno;
        struct stat st;
        if (code == EEXIST || (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) continue;
        return systemError("mkdir", prefix, code);
    }
    return {};
}

error writeAll(int fd, std::span<const uint8_t> data, const std::filesystem::path& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return systemError("write", path, errno);
        data = data.subspan(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) return systemError("sync", path, errno);
    return {};
}

std::string randomSuffix() {
    uint8_t random[8] = {};
    if (getentropy(random, sizeof random) != 0) return std::to_string(::getpid());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : random) {
        out += hex[b >> 4];
        out += hex[b & 0xf];
    }
    return out;
}

enum class publishOutcome { written, lostRace };

// Puts `bytes` at `path` only if no file is there. The bytes go into a private temporary
// file first, which is then hard-linked to `path`: link never replaces an existing file,
// and a reader never sees a half-written key. Where the file system has no hard links the
// file is created in place with O_EXCL instead.
result<publishOutcome> publishNewFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    std::filesystem::path temp = path;
    temp += ".tmp-" + randomSuffix();
    {
        fileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) return systemError("open", temp, errno);
        if (auto err = writeAll(fd.get(), bytes, temp)) {
            ::unlink(temp.c_str());
            return err;
        }
    }
    int linked = ::link(temp.c_str(), path.c_str());
    int code = linked == 0 ? 0 : errno;
    ::unlink(temp.c_str());
    if (linked == 0) return publishOutcome::written;
    if (code == EEXIST) return publishOutcome::lostRace;
    if (code != EPERM && code != ENOTSUP && code != EOPNOTSUPP && code != EMLINK)
        return systemError("link", path, code);

    fileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
        if (errno == EEXIST) return publishOutcome::lostRace;
        return systemError("open", path, errno);
    }
    if (auto err = writeAll(fd.get(), bytes, path)) return err;
    return publishOutcome::written;
}

}  // namespace

result<privateKey> loadIdentity(const std::filesystem::path& path) {
    auto existing = readKeyFile(path);
    if (existing.errorCode == 0) return decodeKey(existing.bytes);
    if (existing.errorCode != ENOENT || !existing.openFailed)
        return systemError(existing.openFailed ? "open" : "read", path, existing.errorCode);

    auto key = privateKey::generateEd25519();
    if (!key) return error::fromCode(key.error());
    if (path.has_parent_path())
        if (auto err = createFolders(path.parent_path())) return err;
    auto outcome = publishNewFile(path, key->bytes());
    if (!outcome) return outcome.err();
    if (*outcome == publishOutcome::written) return std::move(*key);

    // Another process created the file first: its key is the identity.
    auto winner = readKeyFile(path);
    if (winner.errorCode != 0)
        return systemError(winner.openFailed ? "open" : "read", path, winner.errorCode);
    return decodeKey(winner.bytes);
}

}  // namespace moravine
