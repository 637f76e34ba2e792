#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

#include "Settings/SkipReason.hpp"

namespace tarnwick {

// The result of one file operation. Equal when the case and its payload are.
class OperationOutcome {
public:
    struct Compressed {
        std::int64_t savedBytes = 0;
        bool operator==(const Compressed&) const = default;
    };
    struct DryRun {
        std::int64_t estimatedSavedBytes = 0;
        bool operator==(const DryRun&) const = default;
    };
    struct Skipped {
        SkipReason reason = SkipReason::notRegularFile;
        bool operator==(const Skipped&) const = default;
    };
    struct RolledBack {
        std::string text;
        bool operator==(const RolledBack&) const = default;
    };
    struct Decompressed {
        bool operator==(const Decompressed&) const = default;
    };
    struct ChangedDuringOperation {
        bool operator==(const ChangedDuringOperation&) const = default;
    };
    using Value = std::variant<Compressed, DryRun, Skipped, RolledBack, Decompressed, ChangedDuringOperation>;

    static OperationOutcome compressed(std::int64_t savedBytes) { return OperationOutcome(Compressed{savedBytes}); }
    static OperationOutcome dryRun(std::int64_t estimatedSavedBytes) {
        return OperationOutcome(DryRun{estimatedSavedBytes});
    }
    static OperationOutcome skipped(SkipReason reason) { return OperationOutcome(Skipped{reason}); }
    static OperationOutcome rolledBack(std::string text) { return OperationOutcome(RolledBack{std::move(text)}); }
    static OperationOutcome decompressed() { return OperationOutcome(Decompressed{}); }
    static OperationOutcome changedDuringOperation() { return OperationOutcome(ChangedDuringOperation{}); }

    const Value& value() const { return value_; }

    template <class Case>
    bool is() const {
        return std::holds_alternative<Case>(value_);
    }
    // The payload of a case; nullptr when the outcome is another case.
    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&value_);
    }

    bool operator==(const OperationOutcome&) const = default;

private:
    explicit OperationOutcome(Value value) : value_(std::move(value)) {}
    Value value_;
};

// "compressed(savedBytes: 4096)", "skipped(notWorthIt)", "rolledBack(<text>)", ...
std::string toString(const OperationOutcome& outcome);
std::ostream& operator<<(std::ostream& out, const OperationOutcome& outcome);

}  // namespace tarnwick
