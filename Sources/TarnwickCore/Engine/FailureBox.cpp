/*
 * Copies the failure out and replaces it under one mutex, so readers never see half a change.
 */
#include "Engine/FailureBox.hpp"

namespace tarnwick {

std::optional<EngineFailure> FailureBox::value() const {
    std::lock_guard hold(lock_);
    return value_;
}

void FailureBox::set(std::optional<EngineFailure> failure) {
    std::lock_guard hold(lock_);
    value_ = std::move(failure);
}

}  // namespace tarnwick
