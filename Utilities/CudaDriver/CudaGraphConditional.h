// Setting a graph conditional node's condition from a boolean left in device memory by earlier work.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cuda_runtime_api.h>

namespace VexaImplementation {

/// Enqueues on `stream` a one-thread kernel that sets `handle` to the value of `predicate` (one
/// BOOLEAN element on the stream's GPU) when it runs. Meant to be captured into the graph that owns
/// the handle. Throws std::invalid_argument for a bad predicate before anything is enqueued, and
/// the CUDA failure text when the launch fails. Switches to the stream's GPU and back.
void launchSetCudaGraphConditionalFromBool(cudaGraphConditionalHandle handle, Tensor &predicate, Stream stream);

}  // namespace VexaImplementation
