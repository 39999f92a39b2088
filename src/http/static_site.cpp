/*
 * Loads a folder of files into memory once and serves requests from that copy, without touching
 * the disk again. Loading fills a map from relative path to bytes and type, plus a set of the
 * folders that lead to files; serving turns the request path into the same kind of key and looks
 * it up in both. The finished site is const and shared, so request threads need no lock, and a
 * change on disk shows only after another load.
 */
#include "src/http/static_site.hpp"

#include "src/http/request.hpp"
#include "src/http/router.hpp"

#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace moravine::http {

namespace {

namespace fs = std::filesystem;

// Folders nested deeper than this are not loaded (a bound on the walk, not a real limit).
constexpr int maxSiteDepth = 32;

// Compares whole path components, not text. With root /srv/site, /srv/site/css/a.css becomes
// css/a.css and passes, while /srv/site2/x becomes ../site2/x and is refused. Both paths must
// already be canonical, or links and ".." would distort the result.
bool insideRoot(const fs::path& canonicalRoot, const fs::path& canonicalTarget) {
    auto rel = canonicalTarget.lexically_relative(canonicalRoot);
    return !rel.empty() && *rel.begin() != "..";
}

// The decoded segments of a request path, or nothing when a segment is one this site refuses.
bool sitePathSegments(std::string_view rawPath, std::vector<std::string>& out) {
    if (rawPath.empty() || rawPath.front() != '/') return false;
    rawPath.remove_prefix(1);
    for (;;) {
        size_t slash = rawPath.find('/');
        auto segment = unescape(rawPath.substr(0, slash), false);
        // Tested after decoding, so an escaped ".." or slash is refused like a plain one. The
        // explicit length of 3 keeps the NUL in the set, where a plain literal would end before
        // it.
        if (!segment || *segment == "." || *segment == ".." ||
            segment->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
            return false;
        }
        // An empty segment is a trailing slash, or "//" (refused: it names nothing).
        if (segment->empty() && slash != std::string_view::npos) return false;
        // "/css/" gives "css" and an empty last segment; "/" gives one empty segment. The list is
        // therefore never empty on success.
        out.push_back(std::move(*segment));
        if (slash == std::string_view::npos) return true;
        rawPath.remove_prefix(slash + 1);
    }
}

}  // namespace

std::string_view contentTypeFor(std::string_view fileName) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "application/xml"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
    };
    // Only the last extension counts, in lower case: "app.min.JS" is looked up as ".js". The cast
    // to unsigned char is needed because tolower is undefined for negative values.
    size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string extension(fileName.substr(dot));
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [ext, type] : types) {
        if (ext == extension) return type;
    }
    return "application/octet-stream";
}

// An unreadable folder or file, or an exceeded limit, fails the whole load, while entries that are
// merely not servable are skipped. A caller never gets a partly filled site after an error.
result<std::shared_ptr<const staticSite>> staticSite::load(const fs::path& root) {
    std::error_code ec;
    // Resolving links in the root itself lets insideRoot compare it with other canonical paths.
    const fs::path canonicalRoot = fs::canonical(root, ec);
    if (ec || !fs::is_directory(canonicalRoot, ec))
        return error("site root " + root.string() + " is not a folder");

    auto site = std::make_shared<staticSite>();
    // The root is a folder even when the site has no files, so "/" goes on to the index lookup.
    site->folders_.insert("");
    size_t total = 0;
    // Folders still to read: the path on disk and the key prefix ("" or "css/").
    std::vector<std::tuple<fs::path, std::string, int>> pending{{canonicalRoot, "", 0}};
    // An explicit stack replaces recursion, and the depth travels with each folder.
    while (!pending.empty()) {
        auto [folder, prefix, depth] = std::move(pending.back());
        pending.pop_back();
        fs::directory_iterator it(folder, ec);
        if (ec) return error("site root: cannot read " + folder.string() + ": " + ec.message());
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path path = it->path();
            const std::string name = path.filename().string();
            // Names with a leading dot are left out, and for a folder that drops everything
            // beneath it.
            if (name.empty() || name.front() == '.') continue;
            // Does not follow links, so a linked folder is never entered and cannot send the walk
            // round in a loop.
            const fs::file_status link = it->symlink_status(ec);
            if (ec) continue;
            if (fs::is_directory(link)) {
                // The root has depth 0, so folders down to depth 31 are read and deeper ones are
                // silently skipped.
                if (depth + 1 < maxSiteDepth) pending.emplace_back(path, prefix + name + "/", depth + 1);
                continue;
            }
            fs::path source = path;
            if (fs::is_symlink(link)) {
                // Only a link to a regular file inside the folder is served.
                source = fs::canonical(path, ec);
                if (ec || !insideRoot(canonicalRoot, source) || !fs::is_regular_file(source, ec)) continue;
            } else if (!fs::is_regular_file(link)) {
                continue;
            }
            const uintmax_t size = fs::file_size(source, ec);
            if (ec) return error("site root: cannot read " + path.string() + ": " + ec.message());
            // The size is checked before reading, so an oversized file is never pulled into
            // memory.
            if (size > maxSiteFileBytes)
                return error("site root: " + path.string() + " is larger than 2 MiB");
            total += size;
            if (total > maxSiteBytes) return error("site root: the files add up to more than 32 MiB");
            if (site->files_.size() >= maxSiteFiles) return error("site root: more than 4096 files");
            std::ifstream in(source, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            if (!in && !in.eof()) return error("site root: cannot read " + path.string());
            // The key and type come from the name in the site, even when a link supplied the bytes
            // from elsewhere. A prefix of "a/b/" then adds the folders "a" and "a/b"; a folder
            // with no loaded file at any level is not recorded and answers 404.
            site->files_[prefix + name] = file{std::move(bytes), contentTypeFor(name)};
            // Every folder on the way to a file becomes a folder path of the site.
            for (size_t slash = prefix.find('/'); slash != std::string::npos;
                 slash = prefix.find('/', slash + 1))
                site->folders_.insert(prefix.substr(0, slash));
        }
        // Increment turns the iterator into the end iterator on failure, so the loop simply stops
        // and this test reveals the error. A successful increment clears errors left by skipped
        // entries.
        if (ec) return error("site root: cannot read " + folder.string() + ": " + ec.message());
    }
    return std::shared_ptr<const staticSite>(std::move(site));
}

void staticSite::serve(responseWriter& w, request& r) const {
    std::vector<std::string> segments;
    if (!sitePathSegments(r.rawPath(), segments)) {
        notFound(w);
        return;
    }
    const bool trailingSlash = segments.back().empty();
    std::string key;
    for (const std::string& segment : segments) {
        // Only the last segment can be empty, so "/css/" and "/css" give the same key and
        // trailingSlash tells them apart.
        if (segment.empty()) continue;
        if (!key.empty()) key += '/';
        key += segment;
    }

    const file* found = nullptr;
    // A file asked for with a trailing slash is not looked up, so "/a.css/" ends as a 404.
    if (!trailingSlash) {
        if (auto it = files_.find(key); it != files_.end()) found = &it->second;
    }
    if (found == nullptr && folders_.contains(key)) {
        if (!trailingSlash) {
            // Without the slash, a browser would resolve the page's relative links against the
            // parent folder. The raw path keeps its escapes and the query is carried over:
            // "/docs?x=1" goes to "/docs/?x=1".
            std::string location = r.rawPath() + "/";
            if (!r.rawQuery().empty()) location += "?" + r.rawQuery();
            w.header().set(boost::beast::http::field::location, location);
            w.writeHeader(301);
            return;
        }
        // A folder without an index.html falls through to the 404; its contents are never listed.
        if (auto it = files_.find(key.empty() ? "index.html" : key + "/index.html"); it != files_.end())
            found = &it->second;
    }
    if (found == nullptr) {
        notFound(w);
        return;
    }
    w.header().set(boost::beast::http::field::content_type, found->type);
    w.header().set("X-Content-Type-Options", "nosniff");
    // No validators are kept, so ask browsers to fetch again rather than serve a stale page
    // after a deployment.
    w.header().set(boost::beast::http::field::cache_control, "no-cache");
    w.header().set(boost::beast::http::field::content_length, std::to_string(found->bytes.size()));
    w.writeHeader(200);
    w.write(found->bytes);
}

handler staticSite::toHandler(std::shared_ptr<const staticSite> site) {
    // The handler owns a share of the site, which keeps the bytes alive as long as any copy of the
    // handler exists.
    return [site = std::move(site)](responseWriter& w, request& r) { site->serve(w, r); };
}

}  // namespace moravine::http
