// A cache of small files that are served again and again (a web UI's assets).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace base::files {

// SmallFileCache keeps the bytes of small regular files by path. Each use
// costs one lstat of the path instead of an open, a read and a close, and the
// path must still name the very file that was read: same device, inode, type,
// size, and modification and change times. A file changed within the last
// second is not kept, since a second change within one tick of the file
// system's clock would leave those times as they were. The caller decides
// which paths may be served; the cache only remembers what it was given.
class SmallFileCache {
public:
    explicit SmallFileCache(std::size_t maxFileBytes = 32 * 1024,
                            std::size_t maxTotalBytes = 2 * 1024 * 1024)
        : maxFile_(maxFileBytes), maxTotal_(maxTotalBytes) {}

    struct Entry {
        std::shared_ptr<const std::string> bytes;
        struct stat info {};
    };

    // find returns the kept bytes of path while it still names the same file.
    std::optional<Entry> find(const std::string& path);

    // keep reads the file open on fd (opened from path and described by info)
    // and keeps its bytes when it is small and settled; nullptr otherwise.
    // Blocks on the read.
    std::shared_ptr<const std::string> keep(
        const std::string& path, int fd, const struct stat& info,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

    std::size_t size() const;

private:
    const std::size_t maxFile_;
    const std::size_t maxTotal_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t total_ = 0;
};

}  // namespace base::files
