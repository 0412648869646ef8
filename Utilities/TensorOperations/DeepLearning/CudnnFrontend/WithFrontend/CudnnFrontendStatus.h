// Turning a cuDNN frontend status into an exception. Only sources built with the frontend include it.
#pragma once

#include <cudnn_frontend.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace VexaImplementation {

/// Throws std::runtime_error "<context>: <the frontend's message>" when `status` reports an error.
inline void checkFrontendStatus(const cudnn_frontend::error_t &status, std::string_view context) {
    if (status.is_good()) return;
    throw std::runtime_error(std::string(context) + ": " + status.get_message());
}

}  // namespace VexaImplementation
