// The segmented broadcast stage: one value per row of a ragged batch ([B, D...]) copied to every
// packed position of that row ([max_output_values, D...]), optionally divided by the row's length.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace VexaImplementation {

struct CompiledSegmentedBroadcast;

class StampedSegmentedBroadcast {
   public:
    /// std::runtime_error with the stage's sentences for a missing descriptor, types other than the
    /// compiled ones, values of rank 0, an output not [max_output_values, D...] and shapes that do
    /// not give the compiled elements per value.
    StampedSegmentedBroadcast(std::shared_ptr<CompiledSegmentedBroadcast> compiled, const Tensor &values,
                              const Tensor &offsets, const Tensor &output, const Stream &stream);

    void runOn(Stream &stream) const;
    void run() const;
    uint32_t gpuNum() const;

    /// The active output elements (twice that when normalising); absent when the published row
    /// partition does not say. std::runtime_error on overflow.
    std::optional<uint64_t> runtimeLogicalFlopCount(uint64_t numValidExamples) const;
    /// The active rows' values and the active output elements, in bytes; absent on any failure.
    std::optional<uint64_t> runtimeLogicalByteCount(uint64_t numValidExamples) const;

    const Tensor &getOutput() const { return output; }

   private:
    std::optional<uint64_t> activeValues(uint64_t numValidExamples) const;

    std::shared_ptr<CompiledSegmentedBroadcast> compiled;
    Tensor values;
    Tensor offsets;
    Tensor output;
    Stream stream;
};

}  // namespace VexaImplementation
