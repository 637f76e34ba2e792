/*
 * Turns settings into text in two independent ways. One walks the JSON form of settings already
 * loaded and labels each value with its origin, flattening the nested churn object into dotted
 * names. The other reads a file itself, passes the bytes through the settings parser and words a
 * verdict from the version found, so a parse failure surfaces as an exception and not as a
 * returned line.
 */
#include "Settings/SettingsReport.hpp"

#include <nlohmann/json.hpp>

#include "Platform/PosixError.hpp"
#include "Settings/FileContents.hpp"
#include "Settings/JsonText.hpp"
#include "Settings/SettingsError.hpp"
#include "Settings/SettingsFile.hpp"

namespace tarnwick {

namespace {

// fileKeys is searched by the printed name, so nested keys must arrive dotted, as in "churn.x".
// The version counts as coming from the file whenever one was read, even if fileKeys lacks it.
std::string line(const std::string& name, const nlohmann::json& value, const LoadedSettings& loaded, bool read) {
    bool fromFile = (read && name == "version") || loaded.fileKeys.count(name) > 0;
    // Kept for files that other systems share, but nothing here reads it.
    const std::string unused = name == "dedupSpotlight" ? "; unused: Linux keeps no index of large files" : "";
    return name + " = " + JsonText::dump(value, false) + "  (" + (fromFile ? "file" : "default") + unused + ")";
}

}  // namespace

std::vector<std::string> SettingsReport::show(const LoadedSettings& loaded, bool read) {
    auto tree = JsonText::parse(JsonText::dump(nlohmann::json(loaded.settings), false));
    if (!tree.is_object()) tree = nlohmann::json::object();
    std::vector<std::string> out;
    for (const auto& [key, value] : tree.items()) {
        if (key == "churn" && value.is_object()) {
            for (const auto& [churnKey, churnValue] : value.items()) {
                out.push_back(line("churn." + churnKey, churnValue, loaded, read));
            }
        } else {
            out.push_back(line(key, value, loaded, read));
        }
    }
    return out;
}

std::string SettingsReport::check(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = FileContents::read(path);
    } catch (const PosixError& e) {
        throw SettingsError("cannot read " + path + ": " + FileContents::failureText(e));
    }
    auto loaded = SettingsFile::parse(bytes);
    const auto version = loaded.fileVersion;
    const auto current = std::to_string(Settings::currentVersion);
    // Version 1 must be tested before the general range check, which would also accept it and hide
    // the migration.
    if (version == 1) return "ok: " + path + " is version 1 and migrates to version " + current;
    if (version <= Settings::currentVersion) {
        return "ok: " + path + " (version " + std::to_string(version) + ")";
    }
    std::string out = "ok: " + path + " is version " + std::to_string(version) + ", newer than this binary (version " +
                      current + "); unknown keys are ignored";
    for (const auto& warning : loaded.warnings) out += "\nwarning: " + warning;
    return out;
}

}  // namespace tarnwick
