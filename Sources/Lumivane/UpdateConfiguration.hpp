#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// The update settings of an installation, accepted only when they are safe:
// an HTTPS feed, a per-product Ed25519 key, a numeric build version and both
// automatic-update switches off.
struct UpdateConfiguration {
    // The keys of the information dictionary (share/tarnwick/update.json).
    static constexpr const char* feedURLKey = "LumivaneFeedURL";
    static constexpr const char* publicKeyKey = "LumivanePublicEDKey";
    static constexpr const char* buildVersionKey = "CFBundleVersion";
    static constexpr const char* allowsAutomaticUpdatesKey = "LumivaneAllowsAutomaticUpdates";
    static constexpr const char* automaticallyUpdateKey = "LumivaneAutomaticallyUpdate";

    enum class ConfigurationError { invalidFeed, invalidPublicKey, invalidBuildVersion, automaticDownloadsAllowed };

    // The thrown form of ConfigurationError; what() is its message.
    class Error : public TarnwickError {
    public:
        explicit Error(ConfigurationError error);
        ConfigurationError error() const { return error_; }

    private:
        ConfigurationError error_;
    };

    std::string feedURL;
    std::string publicKey;
    std::string buildVersion;

    bool operator==(const UpdateConfiguration&) const = default;

    // Runs the checks in order and throws Error for the first that fails. A
    // value that is not an object counts as an empty dictionary.
    static UpdateConfiguration fromInfoDictionary(const nlohmann::json& info);

    static std::string errorDescription(ConfigurationError error);
};

// Whether the text is one or more groups of decimal digits separated by
// single dots, and nothing else.
bool isNumericBuildVersion(const std::string& text);

// Whether the text is an absolute URL with the https scheme (any case), a
// host, and no user name, password or fragment.
bool isSafeHttpsURL(const std::string& text);

// Decodes standard Base64 (padding required, nothing outside the alphabet);
// nothing on any fault.
std::optional<std::string> decodeBase64(const std::string& text);

}  // namespace tarnwick
