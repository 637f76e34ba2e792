#include "Settings/VolumeFacts.hpp"

#include "Platform/Volume.hpp"

namespace tarnwick {

// A file-system name says too little here: the capability is what the layer
// found by trying the compressed form and a clone on that very volume.
bool VolumeFacts::supportsCompression(const std::string& path) { return sys::supportsCompression(path); }

}  // namespace tarnwick
