// The web UI: index.html, assets/ and build-info.json below the content root.
#pragma once

#include "base/error.hpp"
#include "base/file_cache.hpp"
#include "base/http.hpp"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace meshwarden::httpapi {

// Copies share one file cache and one build-info string through their shared pointers, while the
// root and the asset versions are copied. The const request methods can still change the cache,
// since constness stops at the pointer.
class staticHandler {
public:
    void ServeHTTP(base::http::ResponseWriter& w, const base::http::Request& req) const;
    void serveFile(base::http::ResponseWriter& w, const base::http::Request& req,
                   std::string_view rel) const;

    // Dereferences without a check, so buildInfo_ must be set before the first call.
    const std::string& buildInfo() const { return *buildInfo_; }
    const std::map<std::string, std::string, std::less<>>& assetVersions() const {
        return assetVersions_;
    }

private:
    friend base::Result<staticHandler> newStaticHandler(std::string root);

    std::string root_;
    std::shared_ptr<const std::string> buildInfo_;
    // The UI's small files, read once and checked with a stat per request.
    std::shared_ptr<base::files::SmallFileCache> files_ =
        std::make_shared<base::files::SmallFileCache>();
    // The transparent std::less<> lets a string_view be looked up without building a std::string.
    std::map<std::string, std::string, std::less<>> assetVersions_;
};

base::Result<staticHandler> newStaticHandler(std::string root);

struct OpenFile {
    std::shared_ptr<base::http::FileHandle> file;
    struct stat info {};
};
base::Result<OpenFile> openRegularNoSymlink(const std::string& root, std::string_view rel);
bool validRelativePath(std::string_view text);

// The adjacent literals join into one JSON document with a trailing newline.
inline constexpr std::string_view kDefaultBuildInfo =
    "{\"schemaVersion\":1,\"buildID\":\"source\",\"sourceIndex\":\"\",\"assets\":{},\"injects\":{}}"
    "\n";

}  // namespace meshwarden::httpapi
