#pragma once

// The badge decider's two sources without disk: a scope store and a
// compressed-flag table in memory that remember how often they were asked.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Settings/BadgeScopeStore.hpp"
#include "Settings/CompressionFlagReader.hpp"

namespace tarnwick::test {

// Every write gets a new date, as a replaced file would.
class FakeScopeStore final : public BadgeScopeStore {
public:
    std::optional<BadgeScope> scope;
    std::optional<sys::Timespec> date;
    mutable int stamps = 0;
    mutable int reads = 0;

    std::optional<BadgeScope> read() const override {
        ++reads;
        return scope;
    }
    std::optional<sys::Timespec> stamp() const override {
        ++stamps;
        return date;
    }
    void write(const BadgeScope& newScope) override {
        scope = newScope;
        date = sys::Timespec{date ? date->sec + 1 : 1, 0};
    }
};

// Not for use from several threads at once.
class FakeFlags final : public CompressionFlagReader {
public:
    std::set<std::string> compressed;
    mutable std::vector<std::string> asked;

    bool isCompressed(const std::string& path) const override {
        asked.push_back(path);
        return compressed.count(path) != 0;
    }
};

}  // namespace tarnwick::test
