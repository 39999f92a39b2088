/*
 * Gives a received body one of three destinations behind the same interface: a part file, a tar
 * unpacked into a staging folder, or standard output. The caller writes the body to sink(), calls
 * finishBody() to learn whether its end was sound, and calls commit() only once the digest
 * matches. For the first two, commit() is the step that gives the data its final name, by rename
 * and without replacing a file that was there before. An extraction destroyed without a commit
 * takes its staging folder with it.
 */
#include "src/cli/received_output.hpp"

#include "src/archive/gzip_inflate_writer.hpp"
#include "src/archive/tar_extractor.hpp"
#include "src/cli/receive.hpp"
#include "src/cli/received_name.hpp"
#include "src/files/files.hpp"
#include "src/util/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

namespace moravine {

namespace fs = std::filesystem;

namespace {

// Reports all or nothing: when writeAll fails, the count is 0.
class fileSink final : public byteWriter {
public:
    explicit fileSink(fileHandle& file) : file_(file) {}
    ioResult write(std::span<const uint8_t> bytes) override {
        if (auto err = file_.writeAll(bytes)) return {0, err};
        return {bytes.size(), {}};
    }

private:
    fileHandle& file_;
};

class toFile final : public receivedOutput {
public:
    toFile(fs::path folder, std::string wanted, claimedName claimed, fileHandle part, fs::path partPath)
        : folder_(std::move(folder)),
          wanted_(std::move(wanted)),
          claimed_(std::move(claimed)),
          part_(std::move(part)),
          partPath_(std::move(partPath)),
          sink_(part_) {}
    byteWriter& sink() override { return sink_; }
    // Closing before commit() lets an error that surfaces only at close stop the transfer while
    // the final name is still the empty placeholder.
    error finishBody() override { return part_.close(); }
    result<std::string> commit() override {
        const fs::path finalPath = claimed_.path();
        // Replaces only the empty file claimed at the start.
        if (std::rename(partPath_.c_str(), finalPath.c_str()) != 0) {
            // Saved first, because building the message may change errno.
            const int reason = errno;
            return error(fmt::format("rename {} {}: {}", partPath_.string(), finalPath.string(),
                                     systemReason(reason)));
        }
        claimed_.keep();
        if (claimed_.renumbered())
            logf("{} already exists and was kept; saved the received file as {}",
                 (folder_ / wanted_).string(), finalPath.string());
        return finalPath.string();
    }

private:
    fs::path folder_;
    std::string wanted_;
    claimedName claimed_;
    fileHandle part_;
    fs::path partPath_;
    // Declared after part_, since it keeps a reference to that member.
    fileSink sink_;
};

// Moves `from` to the first free name of `wanted` in `folder`; never replaces anything.
result<fs::path> moveUnderFreeName(const fs::path& from, const fs::path& folder, const std::string& wanted) {
    for (int n = 0; n < maxNumberedNames; ++n) {
        const fs::path to = folder / numberedName(wanted, n);
        // RENAME_NOREPLACE makes the check and the move one step; a plain rename would silently
        // replace a file that appeared in between. A taken name gives EEXIST and the next number
        // is tried.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
        if (errno != EEXIST) return systemError("rename", from, errno);
    }
    return error(fmt::format("no free name for {} in {}", wanted, folder.string()));
}

// Member order matters: tar_ is built from staging_, and inflate_ writes into tar_, so it comes
// last and is destroyed first.
class toExtraction final : public receivedOutput {
public:
    toExtraction(fs::path folder, fs::path staging, bool gzip)
        : folder_(std::move(folder)), staging_(std::move(staging)), tar_(staging_) {
        if (gzip) inflate_.emplace(tar_);
    }
    ~toExtraction() override {
        std::error_code ec;
        // Runs after a commit too, removing the staging folder the entries were moved out of. The
        // error code overload keeps a filesystem failure from throwing out of the destructor.
        fs::remove_all(staging_, ec);
    }

    byteWriter& sink() override { return inflate_ ? static_cast<byteWriter&>(*inflate_) : tar_; }
    error finishBody() override {
        if (inflate_) {
            // The inflater feeds tar_, so it has to finish before tar_ is told that its input
            // ended.
            if (auto err = inflate_->finish()) return err;
        }
        return tar_.finish();
    }
    // Moves the top-level entries one at a time, each with everything below it; an error returns
    // at once, with earlier entries already in place.
    result<std::string> commit() override {
        std::optional<fs::path> only;
        for (const auto& name : tar_.topLevel()) {
            // The cleaned name is used only for the target, while the source keeps the archive's
            // name: ".bashrc" in staging becomes "bashrc" in the folder, with no log line unless
            // "bashrc" was taken.
            const std::string wanted = receivedFileName(name);
            auto placed = moveUnderFreeName(staging_ / name, folder_, wanted);
            if (!placed) return placed.err();
            if (*placed != folder_ / wanted)
                logf("{} already exists and was kept; saved the received entry as {}",
                     (folder_ / wanted).string(), placed->string());
            // A single entry is reported by its own path; with none or several, the folder is
            // reported instead.
            only = tar_.topLevel().size() == 1 ? std::optional(*placed) : std::nullopt;
        }
        return only ? only->string() : folder_.string();
    }

private:
    fs::path folder_;
    fs::path staging_;
    tarExtractor tar_;
    std::optional<gzipInflateWriter> inflate_;
};

class standardOutputSink final : public byteWriter {
public:
    ioResult write(std::span<const uint8_t> bytes) override {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // Returns the bytes already written along with the error, as earlier rounds of the
            // loop may have succeeded.
            if (n <= 0) return {done, systemError("write", "standard output", errno)};
            done += static_cast<size_t>(n);
        }
        return {done, {}};
    }
};

// Bytes leave as they arrive, before the digest is known, so commit() has nothing left to place.
class toStandardOutput final : public receivedOutput {
public:
    byteWriter& sink() override { return sink_; }
    error finishBody() override { return {}; }
    result<std::string> commit() override { return std::string("-"); }

private:
    standardOutputSink sink_;
};

}  // namespace

result<std::unique_ptr<receivedOutput>> fileOutput(const fs::path& folder, const std::string& offeredName) {
    // The final name is claimed now, before any byte arrives: a file already there is kept,
    // and one planted at the name while the body travels cannot be the one replaced.
    const std::string wanted = receivedFileName(offeredName);
    auto claimed = claimedName::claim(folder, wanted);
    if (!claimed) return claimed.err();
    // Built from the claimed name, number included, and in the same folder, so the later rename
    // stays within one directory. If "report.pdf" exists, the part file is "report (1).pdf" plus
    // the suffix.
    const fs::path partPath = claimed->path().string() + std::string(partFileSuffix);
    // Made afresh: a link planted under the part name must not redirect the write elsewhere.
    auto part = fileHandle::createFresh(partPath, 0666);
    // Returning here destroys the claim, which removes its empty placeholder.
    if (!part) return part.err();
    return std::unique_ptr<receivedOutput>(
        std::make_unique<toFile>(folder, wanted, std::move(*claimed), std::move(*part), partPath));
}

result<std::unique_ptr<receivedOutput>> extractedOutput(const fs::path& folder, bool gzip) {
    // Hidden and private until the digest is verified; nothing in it has a final name.
    std::string pattern = (folder / ".moravine-extract-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so pattern then holds the real path. Staging
    // sits inside the target folder because renameat2 cannot move entries across filesystems.
    if (::mkdtemp(pattern.data()) == nullptr) return systemError("mkdtemp", folder, errno);
    return std::unique_ptr<receivedOutput>(std::make_unique<toExtraction>(folder, pattern, gzip));
}

std::unique_ptr<receivedOutput> standardOutput() {
    return std::make_unique<toStandardOutput>();
}

}  // namespace moravine
