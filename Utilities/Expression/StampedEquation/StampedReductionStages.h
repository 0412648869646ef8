// The stamped stages of value reductions, arg-min/max and offset-segmented reductions: each checks
// its plan against its tensors, stamps its CUB primitive once and enqueues it on every run.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace VexaImplementation {

struct BuiltReduction;
struct CompiledSegmentedReduction;
class StampedCubReduction;
class StampedCubArgReduction;
class StampedCubSegmentedReduction;

/// A value reduction over axes, described by a built plan of result kind Value.
class StampedReduction {
   public:
    /// Failed checks when the plan and the tensors disagree (kind, op, geometry, types, geometry path).
    StampedReduction(std::shared_ptr<BuiltReduction> built_reduction, const Tensor &input, const Tensor &output,
                     const Stream &stream);

    void runOn(Stream &stream) const;
    void run() const;
    uint32_t gpuNum() const;

    const std::shared_ptr<BuiltReduction> &getBuiltReduction() const { return built_reduction; }
    const Tensor &getOutput() const { return output; }
    const std::shared_ptr<StampedCubReduction> &getCubReduction() const { return cub_reduction; }

   private:
    std::shared_ptr<BuiltReduction> built_reduction;
    Tensor output;
    std::shared_ptr<StampedCubReduction> cub_reduction;
    Stream stream;
};

/// Arg-min or arg-max over axes, writing only the indices (the output's type: uint32 or uint64).
class StampedArgMinMax {
   public:
    /// std::runtime_error "StampedArgMinMax requires an index-producing reduction plan." for a plan
    /// without Arg kind, arg op or geometry; failed checks for an axis above 2^32 - 1 and a geometry
    /// path other than the plan's.
    StampedArgMinMax(std::shared_ptr<BuiltReduction> built_reduction, const Tensor &input, const Tensor &output,
                     const Stream &stream);

    void runOn(Stream &stream) const;
    void run() const;
    uint32_t gpuNum() const;

    const std::shared_ptr<BuiltReduction> &getBuiltReduction() const { return built_reduction; }
    const Tensor &getOutput() const { return output; }

   private:
    std::shared_ptr<BuiltReduction> built_reduction;
    Tensor output;
    std::shared_ptr<StampedCubArgReduction> cub_arg_reduction;
    Stream stream;
};

/// Sum, minimum, maximum or mean of every row of a ragged value: input [capacity, D...], offsets
/// [rows + 1] produced on the GPU, output [rows, D...].
class StampedSegmentedReduction {
   public:
    /// std::runtime_error with the stage's sentences for a missing descriptor, types other than the
    /// compiled ones, an unsupported op, an input whose shape does not give the compiled elements per
    /// value and an output type that is not a floating storage type.
    StampedSegmentedReduction(std::shared_ptr<CompiledSegmentedReduction> compiled, const Tensor &input,
                              const Tensor &output, const Tensor &offsets, const Stream &stream);

    void runOn(Stream &stream) const;
    void run() const;
    uint32_t gpuNum() const;

    /// The active values times the elements per value (plus the non-empty rows times the elements
    /// per value for a mean) of the first `numValidExamples` rows; absent when the published row
    /// partition does not say. std::runtime_error on overflow.
    std::optional<uint64_t> runtimeLogicalFlopCount(uint64_t numValidExamples) const;
    /// The active input elements and the active output rows, in bytes; absent on any failure.
    std::optional<uint64_t> runtimeLogicalByteCount(uint64_t numValidExamples) const;

    const Tensor &getOutput() const { return output; }

   private:
    struct ActiveWork {
        uint64_t rows;
        uint64_t activeRows;
        uint64_t activeValues;
    };
    std::optional<ActiveWork> activeWork(uint64_t numValidExamples) const;

    std::shared_ptr<CompiledSegmentedReduction> compiled;
    Tensor input;
    Tensor offsets;
    Tensor output;
    std::shared_ptr<StampedCubSegmentedReduction> cub_segmented_reduction;
    Stream stream;
};

/// The rows among the first `rows` of the partition published on `carrier` that hold at least one
/// value; absent when the partition does not publish those offsets. Never throws.
std::optional<uint64_t> publishedNonEmptyRowCount(const Tensor &carrier, uint64_t rows) noexcept;

}  // namespace VexaImplementation
