/*
 * Decides whether an installation's update settings are acceptable and returns them as plain
 * strings. The settings are checked in a fixed order, and the first failure is thrown as an Error
 * whose message comes from errorDescription. The checks for build versions, HTTPS addresses and
 * Base64 are free functions without shared state, which the feed parser uses as well.
 */
#include "UpdateConfiguration.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <sodium.h>

namespace tarnwick {

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Copies the part out of curl's buffer and frees that buffer. A part that the address lacks is an
// error code for curl and becomes nullopt here, which lets callers test for its absence.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

}  // namespace

UpdateConfiguration::Error::Error(ConfigurationError error)
    : TarnwickError(errorDescription(error)), error_(error) {}

std::string UpdateConfiguration::errorDescription(ConfigurationError error) {
    switch (error) {
    case ConfigurationError::invalidFeed:
        return std::string("Updates require an HTTPS feed address under ") + feedURLKey +
               " without credentials or a fragment.";
    case ConfigurationError::invalidPublicKey:
        return std::string("Updates require a per-product public key under ") + publicKeyKey +
               " containing a nonzero 32-byte Ed25519 public key.";
    case ConfigurationError::invalidBuildVersion:
        return "Updates require a numeric, increasing CFBundleVersion.";
    case ConfigurationError::automaticDownloadsAllowed:
        return std::string("Set ") + allowsAutomaticUpdatesKey + " and " + automaticallyUpdateKey +
               " to false, because update archives download only after acceptance.";
    }
    // Reached only for a value outside the enumeration, as the switch covers every named one.
    return {};
}

bool isNumericBuildVersion(const std::string& text) {
    // Tells whether the current group has a digit yet. A dot is accepted only after one and resets
    // the flag, so "1..2" fails at its second dot, while "1." and an empty text fail at the end.
    bool digitSeen = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digitSeen = true;
        } else if (c == '.' && digitSeen) {
            digitSeen = false;
        } else {
            return false;
        }
    }
    return digitSeen;
}

bool isSafeHttpsURL(const std::string& text) {
    // curl reads "https:///x" and "https:x" as having a host; an address
    // without an authority has none.
    auto colon = text.find(':');
    if (colon == std::string::npos || text.compare(colon, 3, "://") != 0 || colon + 3 >= text.size() ||
        std::string("/?#").find(text[colon + 3]) != std::string::npos)
        return false;
    UrlHandle url(curl_url(), curl_url_cleanup);
    if (!url) return false;
    // No default scheme: a bare host must fail. The scheme is checked below,
    // so curl may parse schemes it would not fetch.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
    auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
    if (!scheme) return false;
    std::string lower = *scheme;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower != "https") return false;
    auto host = urlPart(url.get(), CURLUPART_HOST);
    if (!host || host->empty()) return false;
    if (urlPart(url.get(), CURLUPART_USER) || urlPart(url.get(), CURLUPART_PASSWORD)) return false;
    if (urlPart(url.get(), CURLUPART_FRAGMENT)) return false;
    // curl accepts an empty fragment ("#") without reporting one.
    return text.find('#') == std::string::npos;
}

std::optional<std::string> decodeBase64(const std::string& text) {
    if (sodium_init() < 0) return std::nullopt;
    // Four characters decode to at most three bytes, and the extra three cover a remainder. A
    // 44-character key gets 36 bytes of room, of which 32 are used.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Given an end pointer, sodium stops at the first foreign character and still reports success,
    // so trailing text shows only in this comparison.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(length);
    return out;
}

UpdateConfiguration UpdateConfiguration::fromInfoDictionary(const nlohmann::json& info) {
    // Static because a reference to it may be bound below; any input that is not an object then
    // fails at the feed check.
    static const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json& dictionary = info.is_object() ? info : empty;
    auto stringValue = [&](const char* key) -> std::optional<std::string> {
        auto it = dictionary.find(key);
        if (it == dictionary.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };

    auto feed = stringValue(feedURLKey);
    if (!feed || !isSafeHttpsURL(*feed)) throw Error(ConfigurationError::invalidFeed);

    auto key = stringValue(publicKeyKey);
    // The decoded bytes serve only the checks; the returned configuration keeps the key as Base64
    // text.
    auto keyBytes = key ? decodeBase64(*key) : std::nullopt;
    if (!keyBytes || keyBytes->size() != 32 ||
        std::all_of(keyBytes->begin(), keyBytes->end(), [](char c) { return c == 0; }))
        throw Error(ConfigurationError::invalidPublicKey);

    auto build = stringValue(buildVersionKey);
    if (!build || !isNumericBuildVersion(*build)) throw Error(ConfigurationError::invalidBuildVersion);

    for (const char* name : {allowsAutomaticUpdatesKey, automaticallyUpdateKey}) {
        auto it = dictionary.find(name);
        // Both switches must be present and be the boolean false. A missing key, the number 0 and
        // the text "false" are all refused, so nothing depends on a default.
        if (it == dictionary.end() || !it->is_boolean() || it->get<bool>())
            throw Error(ConfigurationError::automaticDownloadsAllowed);
    }
    return UpdateConfiguration{*feed, *key, *build};
}

}  // namespace tarnwick
