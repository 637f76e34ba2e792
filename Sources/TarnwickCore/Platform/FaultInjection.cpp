/*
 * Counts calls per kind and turns a chosen one into a failure or a hook call. Tests arm a kind's
 * slot in a table under a mutex; injectedFault counts that slot down and fires once. An atomic
 * flag spares calls the lock until something is armed, and a thread-local flag exempts a thread
 * altogether.
 */
#include "Platform/FaultInjection.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

namespace tarnwick::sys {

namespace {

// Indexed by the enum's value, so the order must match FaultKind; its length also sizes the fault
// table.
constexpr std::array<const char*, 14> kindNames = {
    "open", "read", "write", "truncate", "flush", "attributeWrite", "attributeRemove",
    "flagChange", "dateWrite", "clone", "rename", "rewrite", "writeBack", "folderRead",
};

struct Arming {
    bool armed = false;
    int remaining = 0;
    int error = 0;
    std::function<void()> hook;  // called instead of failing
};

std::mutex faultsLock;
std::array<Arming, kindNames.size()> faults;
// Stays true after a fault has fired, until clearFaults; the slot read under the lock decides.
std::atomic<bool> anyArmed{false};
thread_local bool outside = false;

}  // namespace

std::string toString(FaultKind kind) { return kindNames.at(static_cast<std::size_t>(kind)); }

std::optional<FaultKind> faultKindFromString(const std::string& text) {
    for (std::size_t i = 0; i < kindNames.size(); ++i) {
        if (text == kindNames[i]) return static_cast<FaultKind>(i);
    }
    return std::nullopt;
}

// Keeps the earlier value, so the end of a nested object leaves the thread outside.
OutsideInjectedFaults::OutsideInjectedFaults() : before_(std::exchange(outside, true)) {}

OutsideInjectedFaults::~OutsideInjectedFaults() { outside = before_; }

namespace testing {

void failNth(FaultKind kind, int nth, int error) {
    std::lock_guard<std::mutex> guard(faultsLock);
    faults.at(static_cast<std::size_t>(kind)) = Arming{nth > 0, nth, error, {}};
    anyArmed = true;
}

void callBeforeNth(FaultKind kind, int nth, std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(faultsLock);
    // Braces evaluate left to right: hook is tested before it is moved from.
    faults.at(static_cast<std::size_t>(kind)) = Arming{nth > 0 && hook, nth, 0, std::move(hook)};
    anyArmed = true;
}

void clearFaults() {
    std::lock_guard<std::mutex> guard(faultsLock);
    faults.fill(Arming{});
    anyArmed = false;
}

}  // namespace testing

namespace detail {

bool injectedFault(FaultKind kind) {
    if (!anyArmed.load(std::memory_order_relaxed) || outside) return false;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(faultsLock);
        Arming& arming = faults.at(static_cast<std::size_t>(kind));
        if (!arming.armed) return false;
        // With nth 3, remaining goes to 2, then 1, and both calls pass; the third reaches 0 and
        // fires.
        if (--arming.remaining > 0) return false;
        arming.armed = false;
        if (!arming.hook) {
            errno = arming.error;
            return true;
        }
        hook = std::move(arming.hook);
    }
    // Outside the lock: the hook may call the layer itself.
    hook();
    return false;
}

}  // namespace detail

}  // namespace tarnwick::sys
