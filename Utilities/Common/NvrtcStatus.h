// Status-check traits of NVRTC; see StatusCheck.h. NVRTC's text is its error string and the code.
#pragma once

#include "Utilities/Common/StatusCheck.h"

#include <nvrtc.h>

namespace VexaImplementation {

template <>
struct StatusTraits<nvrtcResult> {
    static constexpr nvrtcResult success = NVRTC_SUCCESS;
    static StatusText describe(nvrtcResult status) {
        const char *text = nvrtcGetErrorString(status);
        return StatusText{text != nullptr ? text : "NVRTC_ERROR_UNKNOWN", static_cast<long long>(status),
                          std::nullopt};
    }
    static std::string cleanupDetail(nvrtcResult status) {
        const char *text = nvrtcGetErrorString(status);
        return text != nullptr ? text : "<no detail>";
    }
};

}  // namespace VexaImplementation
