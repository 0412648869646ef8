// Status-check traits of nvJitLink; see StatusCheck.h. nvJitLink has no status names, only codes.
#pragma once

#include "Utilities/Common/StatusCheck.h"

#include <nvJitLink.h>

namespace VexaImplementation {

template <>
struct StatusTraits<nvJitLinkResult> {
    static constexpr nvJitLinkResult success = NVJITLINK_SUCCESS;
    static StatusText describe(nvJitLinkResult status) {
        return StatusText{"nvJitLink error code " + std::to_string(static_cast<int>(status)), std::nullopt,
                          std::nullopt};
    }
    static std::string cleanupDetail(nvJitLinkResult status) {
        return "nvJitLink error code " + std::to_string(static_cast<int>(status));
    }
};

}  // namespace VexaImplementation
