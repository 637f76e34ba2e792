#pragma once

#include <string>

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// A failure of the self-update package with its domain and code.
class LumivaneError : public TarnwickError {
public:
    LumivaneError(std::string domain, int code, const std::string& description)
        : TarnwickError(description), domain_(std::move(domain)), code_(code) {}

    const std::string& domain() const { return domain_; }
    int code() const { return code_; }

private:
    std::string domain_;
    int code_;
};

}  // namespace tarnwick
