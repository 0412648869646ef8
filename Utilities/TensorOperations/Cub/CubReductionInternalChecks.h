// The internal-check form of the reduction sources: the condition text is given, so a report
// names the invariant the same way however the code spells it.
#pragma once

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#define VEXA_REDUCTION_CHECK(condition, text)                                                  \
    do {                                                                                       \
        if (!(condition)) [[unlikely]]                                                         \
            ::VexaImplementation::VexaError::throwFailedCheck(text, __FILE__, __LINE__, __func__); \
    } while (0)
