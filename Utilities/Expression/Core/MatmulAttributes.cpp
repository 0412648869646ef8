/*
 * Maps the fused-epilogue values to fixed lower-case names, returned as pointers to string
 * literals that the caller must not free.
 */
#include "Utilities/Expression/Core/MatmulAttributes.h"

#include <stdexcept>

namespace VexaImplementation {

const char *matmulEpilogueName(MatmulEpilogue epilogue) {
    switch (epilogue) {
        case MatmulEpilogue::Default: return "default";
        case MatmulEpilogue::Relu: return "relu";
        case MatmulEpilogue::Gelu: return "gelu";
    }
    // Reached when an integer cast to the enumeration matches no member, for example 3.
    throw std::runtime_error("Unknown MatmulEpilogue value.");
}

const char *matmulBackwardEpilogueName(MatmulBackwardEpilogue epilogue) {
    switch (epilogue) {
        case MatmulBackwardEpilogue::Default: return "default";
        case MatmulBackwardEpilogue::DRelu: return "drelu";
        case MatmulBackwardEpilogue::DGelu: return "dgelu";
    }
    throw std::runtime_error("Unknown MatmulBackwardEpilogue value.");
}

}  // namespace VexaImplementation
