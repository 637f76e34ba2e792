#pragma once

// A small stand-in for the file manager: it loads the extension module the way
// the file manager does (a GTypeModule that opens the library and calls its
// three entry points), and offers file objects that implement the file-info
// interface and record what an extension adds to them.

#include <nautilus-extension.h>

#include <map>
#include <string>
#include <vector>

namespace tarnwick::test {

// What the host knows of one file, and what the extension did to it.
struct HostFile {
    GObject parent;
    std::string* path;
    std::vector<std::string>* emblems;
    std::map<std::string, std::string>* attributes;
    int invalidations;
};

HostFile* newHostFile(const std::string& path);
inline NautilusFileInfo* info(HostFile* file) { return reinterpret_cast<NautilusFileInfo*>(file); }

// The provider types of the module at `path`, loaded once per process as the
// file manager does (it never unloads a module).
std::vector<GType> loadModule(const std::string& path);

// The answer to one update request, after the main loop delivered it.
struct Update {
    NautilusOperationResult returned = NAUTILUS_OPERATION_FAILED;  // what update_file_info returned
    bool completed = false;                                         // the completion closure ran
};

// Asks the provider about the file as the file manager does, and runs the
// main loop until the answer arrives (or 10 seconds passed: completed false).
Update requestInfo(NautilusInfoProvider* provider, HostFile* file);

// Runs the main loop until `done` holds or 10 seconds passed; returns `done()`.
template <typename Done>
bool runMainLoopUntil(Done done) {
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
    return done();
}

}  // namespace tarnwick::test
