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

    /// 0 (the primary equation), then the ids of the other execution variants in ascending order.
    std::vector<uint32_t> executionVariantIds() const;
    /// The variant of an id other than 0; std::logic_error for an id the build does not have.
    const DynamicExpressionVariant &executionVariant(uint32_t id) const;
    /// The equation of a variant id: the primary equation for 0.
    const FusedEquation &variantEquation(uint32_t id) const;
    /// The stamp inputs a variant id's equation reads: all of them for 0 (another variant may leave
    /// some out, as a full-batch variant leaves out the batch-validity mask).
    TensorMap variantStampInputs(uint32_t id) const;
    /// The tensor-scalar inputs of a variant id: the primary ones for 0.
    const std::unordered_map<std::string, TensorScalarBinding> &variantTensorScalarInputs(uint32_t id) const;

    Stream stream;
};

}  // namespace VexaImplementation
