// The emulation's graph API over cuDNN: the subset of the graph library's public interface that Vexa
// uses (tensors, normalisation, pointwise, reduction, convolution and attention nodes, heuristics,
// engines and knobs, plans, serialization, execution), implemented by the emulated platform library
// on the CPU.
// Found only by emulated builds; cuda builds use the real library's headers.
#pragma once

#include "cudnn_frontend/FrontendAttributes.h"
#include "cudnn_frontend/FrontendGraph.h"
#include "cudnn_frontend/FrontendTypes.h"
