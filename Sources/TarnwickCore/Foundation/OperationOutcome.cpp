/*
 * Writes an outcome as text for people and streams: the name of its kind, followed by the payload
 * in parentheses where the kind has one.
 */
#include "Foundation/OperationOutcome.hpp"

namespace tarnwick {

std::string toString(OperationOutcome::Kind kind) {
    switch (kind) {
        case OperationOutcome::Kind::compressed: return "compressed";
        case OperationOutcome::Kind::dryRun: return "dryRun";
        case OperationOutcome::Kind::skipped: return "skipped";
        case OperationOutcome::Kind::rolledBack: return "rolledBack";
        case OperationOutcome::Kind::decompressed: return "decompressed";
        case OperationOutcome::Kind::changedDuringOperation: return "changedDuringOperation";
    }
    // Only a value outside the enum gets here and yields empty text.
    return {};
}

std::string toString(const OperationOutcome& outcome) {
    switch (outcome.kind()) {
        case OperationOutcome::Kind::compressed:
            return "compressed(savedBytes: " + std::to_string(outcome.bytes()) + ")";
        case OperationOutcome::Kind::dryRun:
            return "dryRun(estimatedSavedBytes: " + std::to_string(outcome.bytes()) + ")";
        // The dereference relies on skipReason() having a value exactly when the kind is skipped,
        // which this case ensures.
        case OperationOutcome::Kind::skipped: return "skipped(" + toString(*outcome.skipReason()) + ")";
        case OperationOutcome::Kind::rolledBack: return "rolledBack(" + outcome.text() + ")";
        // These two kinds carry no payload, so the bare name is the whole text.
        case OperationOutcome::Kind::decompressed:
        case OperationOutcome::Kind::changedDuringOperation: return toString(outcome.kind());
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const OperationOutcome& outcome) { return out << toString(outcome); }

}  // namespace tarnwick
