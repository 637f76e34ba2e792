#include "Foundation/OperationOutcome.hpp"

namespace tarnwick {

std::string toString(const OperationOutcome& outcome) {
    struct Describe {
        std::string operator()(const OperationOutcome::Compressed& c) const {
            return "compressed(savedBytes: " + std::to_string(c.savedBytes) + ")";
        }
        std::string operator()(const OperationOutcome::DryRun& d) const {
            return "dryRun(estimatedSavedBytes: " + std::to_string(d.estimatedSavedBytes) + ")";
        }
        std::string operator()(const OperationOutcome::Skipped& s) const {
            return "skipped(" + toString(s.reason) + ")";
        }
        std::string operator()(const OperationOutcome::RolledBack& r) const { return "rolledBack(" + r.text + ")"; }
        std::string operator()(const OperationOutcome::Decompressed&) const { return "decompressed"; }
        std::string operator()(const OperationOutcome::ChangedDuringOperation&) const {
            return "changedDuringOperation";
        }
    };
    return std::visit(Describe{}, outcome.value());
}

std::ostream& operator<<(std::ostream& out, const OperationOutcome& outcome) { return out << toString(outcome); }

}  // namespace tarnwick
