// The command-line front end. For now it has one command, a self-check of
// the platform layer on the machine it runs on.

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Foundation/TarnwickPaths.hpp"
#include "Platform/Volume.hpp"

namespace {

constexpr int exitOK = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

struct Command {
    const char* name;
    const char* summary;
    std::function<int(const std::vector<std::string>&)> run;
};

const char* yesNo(bool value) { return value ? "yes" : "no"; }

int selfCheck(const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fprintf(stderr, "tarnwick self-check: unexpected argument \"%s\"\n", args.front().c_str());
        return exitUsage;
    }
    std::printf("Support folder: %s\n", tarnwick::TarnwickPaths::supportDirectory().c_str());

    const auto table = tarnwick::sys::mountTable();
    if (table.empty()) {
        std::fprintf(stderr, "tarnwick self-check: cannot read the mount table (/proc/self/mountinfo)\n");
        return exitFailure;
    }
    std::printf("Volumes:\n");
    int listed = 0;
    for (const auto& mount : table) {
        if (!tarnwick::sys::isDiskFileSystem(mount)) continue;
        // Containers mount single files (/etc/hosts and the like): not volumes.
        struct stat st {};
        if (::stat(mount.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        ++listed;
        std::printf("  %s (%s on %s): ", mount.path.c_str(), mount.fsType.c_str(), mount.source.c_str());
        if (mount.readOnly || ::access(mount.path.c_str(), W_OK) != 0) {
            std::printf("not probed (%s)\n", mount.readOnly ? "read-only" : "not writable by this user");
            continue;
        }
        std::printf("clones: %s, transparent compression: %s\n", yesNo(tarnwick::sys::canClone(mount.path)),
                    yesNo(tarnwick::sys::supportsCompression(mount.path)));
    }
    if (listed == 0) std::printf("  (no disk file system is mounted)\n");
    return exitOK;
}

const std::vector<Command>& commands() {
    static const std::vector<Command> list = {
        {"self-check", "report which volumes can clone and compress, and where the support folder is", selfCheck},
    };
    return list;
}

void usage(std::FILE* out) {
    std::fprintf(out, "usage: tarnwick <command> [arguments]\n       tarnwick --help\n\ncommands:\n");
    for (const auto& command : commands()) std::fprintf(out, "  %-12s %s\n", command.name, command.summary);
    std::fprintf(out, "\nexit codes: 0 done, 1 failed, 2 wrong usage\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        usage(stderr);
        return exitUsage;
    }
    if (args.front() == "--help" || args.front() == "-h" || args.front() == "help") {
        usage(stdout);
        return exitOK;
    }
    for (const auto& command : commands()) {
        if (args.front() == command.name) {
            try {
                return command.run(std::vector<std::string>(args.begin() + 1, args.end()));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "tarnwick %s: %s\n", command.name, e.what());
                return exitFailure;
            }
        }
    }
    std::fprintf(stderr, "tarnwick: unknown command \"%s\"\n", args.front().c_str());
    usage(stderr);
    return exitUsage;
}
