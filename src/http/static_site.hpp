#pragma once
// A folder of static files (a website) served from memory.
//
// The folder is read once, when the site is loaded: the coordinator runs its handlers inline
// on the network thread, where a disk read would stall every other client, so serving is a
// lookup in a map and never touches the disk. Edits to the folder show after a restart.
//
// What is served, and what is refused:
//   - regular files under the folder, each with a content type chosen by its extension and
//     "X-Content-Type-Options: nosniff";
//   - a folder path serves the folder's index.html ("/docs" redirects to "/docs/" first, so
//     relative links resolve); a folder without one is 404: there is no listing;
//   - names beginning with "." (".git", ".env") are not loaded;
//   - a symbolic link to a file inside the folder is served as that file; links to folders
//     or to anything outside the folder are skipped at load time;
//   - request paths with a "." or ".." segment, or an escaped "/", "\" or NUL inside a
//     segment, are 404 (they name nothing in the map anyway; refusing them says so plainly).
// Bounds, checked at load: at most `maxSiteFiles` files, `maxSiteFileBytes` each and
// `maxSiteBytes` in all; a folder over them does not load. Each response is copied into its
// connection's buffer until a slow client has read it, so a file's size is also what one
// connection may pin: pages, scripts and icons fit easily; videos belong elsewhere.
//
// Thread-safety: a loaded site is immutable; serve may run on any number of threads.

#include "src/http/handler.hpp"
#include "src/util/error.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace moravine::http {

inline constexpr size_t maxSiteFiles = 4096;
inline constexpr size_t maxSiteFileBytes = size_t{2} << 20;
inline constexpr size_t maxSiteBytes = size_t{32} << 20;

// The content type served for a file name ("app.js" -> "text/javascript; charset=utf-8");
// "application/octet-stream" for an extension not in the table.
std::string_view contentTypeFor(std::string_view fileName);

class staticSite {
public:
    // Reads every file under `root`. Errors: the folder cannot be read, or is over the bounds.
    static result<std::shared_ptr<const staticSite>> load(const std::filesystem::path& root);

    // Answers a GET or HEAD request from memory (see above).
    void serve(responseWriter& w, request& r) const;
    // The site as a handler (holds the site).
    static handler toHandler(std::shared_ptr<const staticSite> site);

private:
    struct file {
        std::string bytes;
        std::string_view type;
    };
    // Keys are paths relative to the root with "/" separators: "index.html", "css/app.css".
    std::map<std::string, file, std::less<>> files_;
    // Every folder that holds a loaded file, "" for the root.
    std::set<std::string, std::less<>> folders_;
};

}  // namespace moravine::http
