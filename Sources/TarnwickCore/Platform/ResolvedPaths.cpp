#include "Platform/ResolvedPaths.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Platform/FileStatus.hpp"
#include "Platform/MountGeneration.hpp"
#include "Platform/PathStamp.hpp"
#include "Platform/Volume.hpp"

namespace tarnwick::sys {

namespace {

struct Resolution {
    int error = 0;  // of a resolution that failed, which is kept as well
    std::string real;
    std::uint64_t mountID = 0;
    std::string mountPoint;
    std::vector<PathStamp> way;
};

struct Resolutions {
    std::mutex lock;
    std::unordered_map<std::string, Resolution> byPath;
    std::vector<MountedFileSystem> table;
    std::optional<std::uint64_t> tableGeneration;
};

// Never destroyed: a walk that outlives the engine may still ask at exit.
Resolutions& resolutions() {
    static auto* shared = new Resolutions;
    return *shared;
}

// The mount that holds an absolute path by its name: the innermost mount
// point above it, and of one point the last listed (mounted over the others).
const MountedFileSystem* holder(const std::vector<MountedFileSystem>& table, const std::string& path) {
    const MountedFileSystem* best = nullptr;
    for (const auto& mount : table) {
        const std::string& point = mount.path;
        const bool above = point == "/" || (path.size() > point.size() && path.compare(0, point.size(), point) == 0 &&
                                            path[point.size()] == '/');
        if (above && (!best || point.size() >= best->path.size())) best = &mount;
    }
    return best;
}

std::atomic<std::uint64_t> looks{0};

}  // namespace

int ResolvedPaths::resolved(const std::string& path, std::string* out) {
    looks.fetch_add(1, std::memory_order_relaxed);
    Resolutions& shared = resolutions();
    std::lock_guard hold(shared.lock);
    const std::uint64_t generation = mountGeneration();
    if (shared.tableGeneration != generation) {
        shared.table = mountTable();
        shared.tableGeneration = generation;
        // What lay on a volume since unmounted is not asked for again.
        std::erase_if(shared.byPath, [&shared](const auto& known) {
            return std::none_of(shared.table.begin(), shared.table.end(),
                                [&known](const MountedFileSystem& mount) { return mount.id == known.second.mountID; });
        });
    }
    const MountedFileSystem* mount = path.empty() || path[0] != '/' ? nullptr : holder(shared.table, path);
    if (!mount) return resolvedPath(path, out);
    std::vector<PathStamp> way = PathStamp::way(path, mount->path == "/" ? 0 : mount->path.size());
    if (const auto found = shared.byPath.find(path); found != shared.byPath.end()) {
        const Resolution& known = found->second;
        if (known.mountID == mount->id && known.mountPoint == mount->path && known.way == way) {
            if (known.error != 0) {
                errno = known.error;
                return -1;
            }
            *out = known.real;
            return 0;
        }
    }
    std::string real;
    const int error = resolvedPath(path, &real) == 0 ? 0 : errno;
    shared.byPath[path] = {error, real, mount->id, mount->path, std::move(way)};
    if (error != 0) {
        errno = error;
        return -1;
    }
    *out = std::move(real);
    return 0;
}

}  // namespace tarnwick::sys

namespace tarnwick::sys::testing {

std::uint64_t resolvedPathLooks() { return looks.load(std::memory_order_relaxed); }

}  // namespace tarnwick::sys::testing
