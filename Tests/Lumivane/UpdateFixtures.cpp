#include "UpdateFixtures.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tarnwick::test {

nlohmann::json updateInfo(const std::string& feedURL, const std::string& publicKey, const std::string& buildVersion) {
    return nlohmann::json{{"LumivaneFeedURL", feedURL},
                          {"LumivanePublicEDKey", publicKey},
                          {"CFBundleVersion", buildVersion},
                          {"LumivaneAllowsAutomaticUpdates", false},
                          {"LumivaneAutomaticallyUpdate", false}};
}

void writeTextFile(const std::string& path, const std::string& text, unsigned mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

AppBundle makeInstalledPrefix(const std::string& prefix, const nlohmann::json& info) {
    std::string build = info.value("CFBundleVersion", std::string("?"));
    writeTextFile(prefix + "/bin/tarnwick-app",
                  "#!/bin/sh\n"
                  "if [ -n \"$TARNWICK_TEST_MARKER\" ]; then echo " + build + " > \"$TARNWICK_TEST_MARKER\"; fi\n"
                  "echo " + build + "\n",
                  0755);
    writeTextFile(prefix + "/share/tarnwick/update.json", info.dump(2));
    writeTextFile(prefix + "/share/tarnwick/notes.txt", "build " + build + "\n");
    writeTextFile(prefix + "/" + AppBundle::installManifestPath,
                  "bin/\nbin/tarnwick-app\nshare/\nshare/tarnwick/\nshare/tarnwick/update.json\n"
                  "share/tarnwick/notes.txt\n" + std::string(AppBundle::installManifestPath) + "\n");
    return AppBundle{prefix, "bin/tarnwick-app"};
}

std::string runProgram(const AppBundle& bundle) {
    std::string command = "env -u TARNWICK_TEST_MARKER '" + bundle.programPath() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string output;
    std::array<char, 256> buffer{};
    while (auto got = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), got);
    int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

}  // namespace tarnwick::test
