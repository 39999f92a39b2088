// A cached upload's file, opened only while it is in use.

#include "src/agent/local_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace moravine {

namespace {

bool sameFile(const fileHandle& file, dev_t device, ino_t inode) {
    struct stat st {};
    return ::fstat(file.fd(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

}  // namespace

error localUpload::createCacheFile(const std::filesystem::path& at, int createFlags) {
    auto made = fileHandle::open(at, O_RDWR | createFlags, 0600);
    if (!made) return made.err();
    struct stat st {};
    if (::fstat(made->fd(), &st) != 0) return systemError("stat", at, errno);
    std::lock_guard lock(fileMu);
    path = at;
    fileDevice = st.st_dev;
    fileInode = st.st_ino;
    return made->close();
}

result<std::shared_ptr<fileHandle>> localUpload::cacheFile() {
    std::lock_guard lock(fileMu);
    if (fileReleased) return error("agent stopped");
    if (auto held = openFile.lock()) return held;
    // Only this agent writes in its 0700 cache folder; still, a name is opened again here, so
    // a link or another file put in its place is refused rather than written through.
    auto opened = fileHandle::open(path, O_RDWR | O_NOFOLLOW);
    if (!opened) return opened.err();
    if (!sameFile(*opened, fileDevice, fileInode)) return error("upload cache file was replaced");
    auto shared = std::make_shared<fileHandle>(std::move(*opened));
    openFile = shared;
    return shared;
}

void localUpload::releaseCacheFile() {
    std::lock_guard lock(fileMu);
    fileReleased = true;
}

}  // namespace moravine
