#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tarnwick::sys {

// Kinds of layer calls that a test can make fail. Each public layer call
// counts once under its kind, however many system calls it makes inside;
// folderRead counts each entry read, so a listing can fail halfway.
enum class FaultKind {
    open,            // sys::open
    read,            // sys::pread
    write,           // sys::pwrite
    truncate,        // sys::ftruncate
    flush,           // fullFsync, barrierFsync, syncDirectory, syncVolume
    attributeWrite,  // fsetxattr, setxattr
    attributeRemove, // fremovexattr, removexattr
    flagChange,      // fchflags, lchflags
    dateWrite,       // setBirthTime, setAddedTime, setModifiedAndAccessed
    clone,           // clonefile
    rename,          // rename, renamex
    rewrite,         // rewriteCompressed (the kernel's compressed rewrite)
    writeBack,       // writeBack
    folderRead,      // each entry folderNames or the event stream's walk reads
};

std::string toString(FaultKind kind);
std::optional<FaultKind> faultKindFromString(const std::string& text);

// While one lives, the layer calls of the thread that made it neither fail
// nor count: a background thread's reads leave the faults a test arms to the
// operation it drives.
class OutsideInjectedFaults {
public:
    OutsideInjectedFaults();
    ~OutsideInjectedFaults();
    OutsideInjectedFaults(const OutsideInjectedFaults&) = delete;
    OutsideInjectedFaults& operator=(const OutsideInjectedFaults&) = delete;

private:
    bool before_;
};

}  // namespace tarnwick::sys

namespace tarnwick::sys::testing {

// Makes the `nth` call (counted from 1, from now on) of `kind` fail with
// `error`, once. Arming a kind again replaces its earlier arming.
void failNth(FaultKind kind, int nth, int error);

// Calls hook just before the `nth` call (counted from 1, from now on) of
// `kind`, once, and lets that call go on: a test looks at the disk between
// two steps. Arming a kind again replaces its earlier arming.
void callBeforeNth(FaultKind kind, int nth, std::function<void()> hook);

// Disarms every kind.
void clearFaults();

// Arms on construction, disarms every kind on destruction.
class ScopedFault {
public:
    ScopedFault(FaultKind kind, int nth, int error) { failNth(kind, nth, error); }
    ~ScopedFault() { clearFaults(); }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace tarnwick::sys::testing

namespace tarnwick::sys::detail {

// True (with errno set) when this call must fail.
bool injectedFault(FaultKind kind);

}  // namespace tarnwick::sys::detail
