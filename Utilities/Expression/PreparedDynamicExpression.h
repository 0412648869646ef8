// A dynamic expression built for concrete tensors on one stream, ready to be stamped into plans.
#pragma once

#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

/// The build of a dynamic expression with the stream it was prepared on (a copy sharing the caller's
/// CUDA stream). Shared by the layers, losses and metrics that stamp it; never changed by stamping.
struct PreparedDynamicExpression : DynamicExpressionBuild {
    using TensorMap = std::unordered_map<std::string, Tensor>;
    using ShapeMap = std::unordered_map<std::string, std::vector<uint64_t>>;

    PreparedDynamicExpression(DynamicExpressionBuild build, Stream stream);

    /// Every tensor must be initialized, on a GPU and on the stream's GPU, and with `requireNonEmpty`
    /// the map must not be empty; std::runtime_error naming `role` and the tensor otherwise.
    static void validateTensorMap(const TensorMap &tensors, const Stream &stream, bool requireNonEmpty,
                                  const std::string &role);

    /// A new plan of the build on its inputs and tensor scalars, with `outputOverrides` replacing or
    /// adding preallocated outputs and `outputDimensionOverrides` replacing or adding requested output
    /// shapes. A backward equation that needs its forward run's retained state is refused.
    StampedExecutionPlan stamp(const TensorMap &outputOverrides = {}, const ShapeMap &outputDimensionOverrides = {}) const;

    Stream stream;
};

}  // namespace VexaImplementation
