#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "UpdateConfiguration.hpp"

namespace tarnwick {
namespace {

using Error = UpdateConfiguration::ConfigurationError;
using json = nlohmann::json;

// 32 bytes: 0x01 then zeros; and the same length of zeros only.
const std::string goodKey = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string zeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string key31 = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
const std::string key33 = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

json validDictionary() {
    return json{{UpdateConfiguration::feedURLKey, "https://updates.example.org/tarnwick/feed.json"},
                {UpdateConfiguration::publicKeyKey, goodKey},
                {UpdateConfiguration::buildVersionKey, "1.2.3"},
                {UpdateConfiguration::allowsAutomaticUpdatesKey, false},
                {UpdateConfiguration::automaticallyUpdateKey, false}};
}

struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::optional<Error> expected;
};

TEST(UpdateConfiguration, ChecksInOrderAndReportsTheFirstFailure) {
    const char* feed = UpdateConfiguration::feedURLKey;
    const char* key = UpdateConfiguration::publicKeyKey;
    const char* build = UpdateConfiguration::buildVersionKey;
    const char* allows = UpdateConfiguration::allowsAutomaticUpdatesKey;
    const char* automatic = UpdateConfiguration::automaticallyUpdateKey;
    auto set = [](const char* k, json v) { return [k, v](json& d) { d[k] = v; }; };
    auto erase = [](const char* k) { return [k](json& d) { d.erase(k); }; };
    const Case cases[] = {
        {"valid", [](json&) {}, std::nullopt},
        {"empty dictionary", [](json& d) { d = json::object(); }, Error::invalidFeed},
        {"not a dictionary", [](json& d) { d = json::array(); }, Error::invalidFeed},
        {"feed missing", erase(feed), Error::invalidFeed},
        {"feed not text", set(feed, 42), Error::invalidFeed},
        {"feed plain http", set(feed, "http://updates.example.org/feed.json"), Error::invalidFeed},
        {"feed upper-case scheme", set(feed, "HTTPS://updates.example.org/feed.json"), std::nullopt},
        {"feed with user", set(feed, "https://user@updates.example.org/feed.json"), Error::invalidFeed},
        {"feed with password", set(feed, "https://user:secret@updates.example.org/feed.json"), Error::invalidFeed},
        {"feed with fragment", set(feed, "https://updates.example.org/feed.json#top"), Error::invalidFeed},
        {"feed with empty fragment", set(feed, "https://updates.example.org/feed.json#"), Error::invalidFeed},
        {"feed without scheme", set(feed, "updates.example.org/feed.json"), Error::invalidFeed},
        {"feed without host", set(feed, "https:///feed.json"), Error::invalidFeed},
        {"feed without authority", set(feed, "https:updates.example.org/feed.json"), Error::invalidFeed},
        {"feed not a URL", set(feed, "not a url at all"), Error::invalidFeed},
        {"key missing", erase(key), Error::invalidPublicKey},
        {"key not text", set(key, 7), Error::invalidPublicKey},
        {"key all zero", set(key, zeroKey), Error::invalidPublicKey},
        {"key 31 bytes", set(key, key31), Error::invalidPublicKey},
        {"key 33 bytes", set(key, key33), Error::invalidPublicKey},
        {"key with white space", set(key, " " + goodKey), Error::invalidPublicKey},
        {"key with line break", set(key, goodKey.substr(0, 20) + "\n" + goodKey.substr(20)), Error::invalidPublicKey},
        {"key not Base64", set(key, "!!!!"), Error::invalidPublicKey},
        {"build 1", set(build, "1"), std::nullopt},
        {"build 10.2", set(build, "10.2"), std::nullopt},
        {"build 1.2.3", set(build, "1.2.3"), std::nullopt},
        {"build 1.", set(build, "1."), Error::invalidBuildVersion},
        {"build .1", set(build, ".1"), Error::invalidBuildVersion},
        {"build 1..2", set(build, "1..2"), Error::invalidBuildVersion},
        {"build 1a", set(build, "1a"), Error::invalidBuildVersion},
        {"build with space", set(build, "1 2"), Error::invalidBuildVersion},
        {"build with trailing line break", set(build, "1\n"), Error::invalidBuildVersion},
        {"build empty", set(build, ""), Error::invalidBuildVersion},
        {"build missing", erase(build), Error::invalidBuildVersion},
        {"build a number", set(build, 3), Error::invalidBuildVersion},
        {"allows switch missing", erase(allows), Error::automaticDownloadsAllowed},
        {"install switch missing", erase(automatic), Error::automaticDownloadsAllowed},
        {"allows switch true", set(allows, true), Error::automaticDownloadsAllowed},
        {"install switch true", set(automatic, true), Error::automaticDownloadsAllowed},
        {"switch as text", set(allows, "false"), Error::automaticDownloadsAllowed},
        {"switch as number", set(automatic, 0), Error::automaticDownloadsAllowed},
        {"http feed and bad key", [&](json& d) { d[feed] = "http://x.org/f"; d[key] = zeroKey; }, Error::invalidFeed},
        {"bad key and bad build", [&](json& d) { d[key] = key31; d[build] = "1."; }, Error::invalidPublicKey},
        {"bad build and switch on", [&](json& d) { d[build] = "x"; d[allows] = true; }, Error::invalidBuildVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dictionary = validDictionary();
        c.change(dictionary);
        if (!c.expected) {
            auto configuration = UpdateConfiguration::fromInfoDictionary(dictionary);
            EXPECT_EQ(configuration.feedURL, dictionary[feed].get<std::string>());
            EXPECT_EQ(configuration.publicKey, goodKey);
            EXPECT_EQ(configuration.buildVersion, dictionary[build].get<std::string>());
            continue;
        }
        try {
            UpdateConfiguration::fromInfoDictionary(dictionary);
            ADD_FAILURE() << "accepted";
        } catch (const UpdateConfiguration::Error& e) {
            EXPECT_EQ(e.error(), *c.expected);
            EXPECT_EQ(std::string(e.what()), UpdateConfiguration::errorDescription(*c.expected));
        }
    }
}

TEST(UpdateConfiguration, MessagesNameTheKeys) {
    EXPECT_EQ(UpdateConfiguration::errorDescription(Error::invalidBuildVersion),
              "Updates require a numeric, increasing CFBundleVersion.");
    auto feed = UpdateConfiguration::errorDescription(Error::invalidFeed);
    EXPECT_NE(feed.find(UpdateConfiguration::feedURLKey), std::string::npos);
    EXPECT_NE(feed.find("HTTPS"), std::string::npos);
    auto key = UpdateConfiguration::errorDescription(Error::invalidPublicKey);
    EXPECT_NE(key.find(UpdateConfiguration::publicKeyKey), std::string::npos);
    EXPECT_NE(key.find("Ed25519"), std::string::npos);
    auto switches = UpdateConfiguration::errorDescription(Error::automaticDownloadsAllowed);
    EXPECT_NE(switches.find(UpdateConfiguration::allowsAutomaticUpdatesKey), std::string::npos);
    EXPECT_NE(switches.find(UpdateConfiguration::automaticallyUpdateKey), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
