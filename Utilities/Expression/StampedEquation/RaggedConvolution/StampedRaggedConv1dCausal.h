// The causal, dilated, grouped 1-D convolution of a ragged sequence batch, run on the padded form:
// input and output are padded ragged sequences viewed as images [B, C, 1, W], and the convolution is a
// 2-D one with a kernel of height 1 and a left padding of (R - 1) * d along the width, so every batch
// row is its own image and no window crosses a row boundary or reads beyond a row's active values.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequence.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

class StampedConvolution;

/// What a ragged conv1d stage holds and last ran with.
struct RaggedConv1dDiagnostic {
    uint64_t reserved0 = 0;
    uint64_t activeValueCount = 0;
    uint64_t selectedWidth = 0;
    uint64_t paddedInputBytes = 0;
    uint64_t paddedOutputBytes = 0;
    uint64_t reservedStorageBytes = 0;
    uint64_t workspaceBytes = 0;
    uint64_t workspaceAddress = 0;
    uint64_t widthFamilySize = 0;
    uint64_t prebuiltPlanCount = 0;
    uint64_t reserved1 = 0;
};

/// What every padded ragged conv1d stage prepares: its convolution at every width of its
/// placement-time family, over one workspace sized for the largest need.
template <typename Compiled, typename Stamped>
struct RaggedConv1dWidthPlans {
    std::shared_ptr<Compiled> convolution;
    std::vector<uint64_t> widthFamily;
    /// One prepared stage per member of widthFamily, in the same order.
    std::vector<std::shared_ptr<Stamped>> plans;
    std::optional<Tensor> workspace;
    uint64_t maxWorkspaceBytes = 0;
};

/// The prepared forward convolution of every width of the family.
struct RaggedConv1dPaddedForwardState : RaggedConv1dWidthPlans<CompiledConvolution, StampedConvolution> {
    std::shared_ptr<PaddedRaggedSequence> input;
    std::shared_ptr<PaddedRaggedSequence> output;
    Tensor filter4d;
};

/// fp16, fp32 or bf16: the value types the padded convolutions take.
bool isRaggedConv1dValueType(DataType type);

/// One workspace of `bytes` on `placement` shared by every width's plan, reported under `category`
/// and allocated under the label "<category>: <detail>"; none for 0 bytes.
std::optional<Tensor> reserveRaggedConv1dWorkspace(const TensorPlacement &placement, uint64_t bytes,
                                                   const std::string &category, const std::string &detail);

/// The 2-D convolution of a ragged conv1d of kernel width R and dilation d: height untouched, width
/// padded by (R - 1) * d on the left only. Throws std::invalid_argument for R = 0, d < 1 or a padding
/// beyond the int32 range.
CompiledConvolutionGeometry causalConv1dGeometry(uint64_t kernelWidth, int32_t dilation, uint64_t groups);

/// N * C_out * (C_in / G) * R * 2 for the N active values of the first `numValidExamples` rows of the
/// batch published on `offsets` (any of the forward and gradient stages of `shape`); absent without
/// published state. Throws std::runtime_error "<label> has invalid grouped channel metadata while
/// computing runtime logical FLOPs." and the overflow error of the checked product.
std::optional<uint64_t> runtimeLogicalRaggedConv1dFlops(const Tensor &offsets,
                                                        const CompiledRaggedConv1dCausalShape &shape,
                                                        const char *label, uint64_t numValidExamples);

/// The element types of the three tensors a ragged conv1d stage moves.
struct RaggedConv1dTrafficTypes {
    /// The tensor of C_in channels per active value (the forward input, dX, X).
    DataType inputChannels;
    /// The C_out x C_in/G x R filter or its gradient.
    DataType filter;
    /// The tensor of C_out channels per active value (the forward output, dY).
    DataType outputChannels;
};

/// The logical bytes a stage of `shape` moves for the first `numValidExamples` rows of the batch
/// published on `offsets`: both channel tensors over the active values and the filter; a batch
/// without active values moves the filter only when `filterMovesWhenEmpty`, else nothing. Absent
/// without published state or on any invalid metadata or overflow.
std::optional<uint64_t> runtimeLogicalRaggedConv1dBytes(const Tensor &offsets,
                                                        const CompiledRaggedConv1dCausalShape &shape,
                                                        RaggedConv1dTrafficTypes types, bool filterMovesWhenEmpty,
                                                        uint64_t numValidExamples) noexcept;

/// C_out * (C_in / G) * R; std::runtime_error "<label> has invalid grouped channel metadata while
/// computing logical bytes." for groups that do not divide the channels.
uint64_t logicalRaggedConv1dFilterElements(uint64_t inChannels, uint64_t outChannels, uint64_t kernelWidth,
                                           uint64_t groups, const char *label);

/// The diagnostic of a stage prepared over `state` (any of the padded conv1d states): the batch's
/// active count and width from `driving` (the padded operand the stage runs at), the given byte
/// figures, and the state's workspace and width family.
template <typename PreparedState>
RaggedConv1dDiagnostic raggedConv1dDiagnosticOf(const PreparedState &state, const PaddedRaggedSequence &driving,
                                               uint64_t paddedInputBytes, uint64_t paddedOutputBytes,
                                               uint64_t reservedStorageBytes) {
    RaggedConv1dDiagnostic d;
    d.activeValueCount = driving.getPlan().activeValueCount;
    d.selectedWidth = driving.getPlan().widthCapacity;
    d.paddedInputBytes = paddedInputBytes;
    d.paddedOutputBytes = paddedOutputBytes;
    d.reservedStorageBytes = reservedStorageBytes;
    d.workspaceBytes = state.maxWorkspaceBytes;
    d.workspaceAddress = state.workspace.has_value()
                             ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(state.workspace->template getMemPtr<void>()))
                             : 0;
    d.widthFamilySize = state.widthFamily.size();
    d.prebuiltPlanCount = state.plans.size();
    return d;
}

/// The bytes a padded sequence's value storage holds (0 before it has any).
uint64_t paddedValueStorageBytes(const PaddedRaggedSequence &sequence);

class StampedRaggedConv1dCausal {
   public:
    /// Validates the descriptor, the filter (C_out x C_in/G x R, dense) and the offsets against it,
    /// and that both sequences share `offsets` itself; prepares the convolution of every width of the
    /// family that makeRaggedConv1dWidthCapacities gives for maxValuesPerRow, and one workspace for
    /// the largest need.
    StampedRaggedConv1dCausal(std::shared_ptr<const CompiledRaggedConv1dCausal> compiled,
                              std::shared_ptr<PaddedRaggedSequence> input, const Tensor &filter,
                              const Tensor &offsets, std::shared_ptr<PaddedRaggedSequence> output,
                              const Stream &stream);
    ~StampedRaggedConv1dCausal();

    /// Runs at the input's current width (chosen by the stage that last reconfigured it), after giving
    /// the output that width and population. Only on the stamping stream.
    void runOn(Stream &stream) const;
    void run() const;
    uint32_t gpuNum() const;

    std::optional<uint64_t> runtimeLogicalFlopCount(uint64_t numValidExamples) const;
    std::optional<uint64_t> runtimeLogicalByteCount(uint64_t numValidExamples) const noexcept;
    RaggedConv1dDiagnostic diagnostic() const;

   private:
    std::shared_ptr<const CompiledRaggedConv1dCausal> compiled;
    Tensor filter;
    Tensor offsets;
    Stream stream;
    std::shared_ptr<RaggedConv1dPaddedForwardState> state;
};

}  // namespace VexaImplementation
