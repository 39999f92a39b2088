#pragma once
// The JSON bodies of the agent API's requests, as the website sends them. Kept apart from
// the routes so that whatever reads them (routes, fuzz targets) reads the same records.

#include "src/json/json.hpp"

#include <cstdint>
#include <string>

namespace moravine {

// "POST /api/upload".
struct uploadBeginRequest {
    std::string name;
    int64_t size = 0;
    std::string encoding;
    int64_t wireSize = 0;
    int64_t segments = 0;
    bool streaming = false;
    bool live = false;
};

// "POST /api/upload/{code}/finish".
struct uploadFinishRequest {
    int64_t wireSize = 0;
};

// "POST /api/archive".
struct archiveBeginRequest {
    std::string name;
    int64_t size = 0;
    bool compress = false;
    bool live = false;
};

inline bool fromJSON(const json::fields& f, uploadBeginRequest& r) {
    return f.get("name", r.name) && f.get("size", r.size) && f.get("encoding", r.encoding) &&
           f.get("wireSize", r.wireSize) && f.get("segments", r.segments) &&
           f.get("streaming", r.streaming) && f.get("live", r.live);
}

inline bool fromJSON(const json::fields& f, uploadFinishRequest& r) {
    return f.get("wireSize", r.wireSize);
}

inline bool fromJSON(const json::fields& f, archiveBeginRequest& r) {
    return f.get("name", r.name) && f.get("size", r.size) && f.get("compress", r.compress) &&
           f.get("live", r.live);
}

}  // namespace moravine
