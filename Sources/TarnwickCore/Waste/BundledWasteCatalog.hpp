#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Waste/WasteCatalogSource.hpp"

namespace tarnwick {

// The catalog that ships with the program: "waste-catalog.json" in the
// program's resource folder. Read and decoded again on every call; the file
// is all or nothing.
class BundledWasteCatalog final : public WasteCatalogSource {
public:
    static constexpr const char* fileName = "waste-catalog.json";
    // Names another resource folder (tests, a program run from its build folder).
    static constexpr const char* resourceDirectoryVariable = "TARNWICK_RESOURCE_DIR";

    // The program's resource folder, looked up on each call.
    BundledWasteCatalog() = default;
    // A given resource folder instead.
    explicit BundledWasteCatalog(std::string resourceDirectory);

    // Throws WasteCatalogMissing when the file is not there, PosixError when
    // it cannot be read, and JsonText::SyntaxError or DecodingError when it
    // is not a catalog.
    std::vector<WasteEntry> entries() const override;

    // TARNWICK_RESOURCE_DIR when set and not empty; else "share/tarnwick"
    // beside the folder of the running program (PREFIX/bin/tarnwick reads
    // PREFIX/share/tarnwick); absent when the program's place is unknown.
    static std::optional<std::string> resourceDirectory();

private:
    std::optional<std::string> resourceDirectory_;
};

}  // namespace tarnwick
