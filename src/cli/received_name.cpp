#include "src/cli/received_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace moravine {

std::string receivedFileName(std::string_view offered) {
    std::string name = lastPathElement(offered);
    if (name == "/") return "received.bin";
    // A name with control characters would end up in the FILE= line that scripts parse (a
    // line break could forge a result line), and a NUL byte would cut the path short.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "received.bin";
    // "." and ".." lose their dots too and leave nothing.
    name.erase(0, name.find_first_not_of('.'));
    if (name.empty()) return "received.bin";
    return name;
}

std::string numberedName(const std::string& name, int n) {
    if (n == 0) return name;
    // Names never begin with "." here, so a dot past the first character starts the extension.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) dot = name.size();
    // "backup.tar.gz" numbers as "backup (1).tar.gz", not "backup.tar (1).gz".
    constexpr std::string_view tar = ".tar";
    if (dot < name.size() && dot > tar.size() && name.compare(dot - tar.size(), tar.size(), tar) == 0)
        dot -= tar.size();
    return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

result<claimedName> claimedName::claim(const std::filesystem::path& folder, const std::string& name) {
    for (int n = 0; n <= maxNumberedNames; ++n) {
        const std::filesystem::path candidate = folder / numberedName(name, n);
        int fd = -1;
        do {
            fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return claimedName(candidate, n > 0, fileHandle(fd, candidate));
        if (errno != EEXIST) return systemError("open", candidate, errno);
    }
    return error("no free name for " + name + " in " + folder.string());
}

claimedName::claimedName(claimedName&& other) noexcept
    : path_(std::move(other.path_)),
      renumbered_(other.renumbered_),
      placeholder_(std::move(other.placeholder_)),
      kept_(other.kept_) {
    other.kept_ = true;
}

claimedName::~claimedName() {
    if (kept_ || !placeholder_.isOpen()) return;
    // Only our own empty file goes: whatever replaced it at that name is someone else's.
    struct stat ours {};
    struct stat there {};
    if (::fstat(placeholder_.fd(), &ours) == 0 && ::lstat(path_.c_str(), &there) == 0 &&
        ours.st_dev == there.st_dev && ours.st_ino == there.st_ino)
        ::unlink(path_.c_str());
}

}  // namespace moravine
