#pragma once

#include <functional>
#include <memory>

namespace tarnwick {

class StateStore;

// A private copy of a state database in its own temporary folder, opened as a
// store. remove() deletes the folder with everything in it and ignores errors;
// the caller runs it when done.
struct ScratchCopy {
    std::shared_ptr<StateStore> store;
    std::function<void()> remove;
};

}  // namespace tarnwick
