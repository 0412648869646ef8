// What an emulated graph holds: its tensors, its nodes in the order they were added, its lifecycle
// stage and its candidate plans.
#pragma once

#include <cudnn_frontend.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace VexaEmulation {

namespace fe = cudnn_frontend;

enum class FrontendNodeKind : int {
    LayerNormForward,
    LayerNormBackward,
    RmsNormForward,
    RmsNormBackward,
    Pointwise,
    ConvFprop,
    ConvDgrad,
    ConvWgrad,
    InstanceNormForward,
    InstanceNormBackward,
    AdaLayerNormForward,
    AdaLayerNormBackward,
    SdpaForward,
    SdpaBackward,
    SdpaFp8Forward,
    SdpaFp8Backward,
    Reduction,
};

/// One node. Inputs and outputs sit at fixed positions per kind (null where optional and absent):
///  LayerNormForward  in x, scale, bias, epsilon       out y, mean, inverse variance
///  LayerNormBackward in dy, x, scale, mean, invVar    out dx, dscale, dbias
///  RmsNormForward    in x, scale, epsilon, bias       out y, inverse rms
///  RmsNormBackward   in dy, x, scale, invRms          out dx, dscale, dbias
///  Pointwise         in a, b                          out y
///  ConvFprop         in x, w                          out y
///  ConvDgrad         in dy, w                         out dx
///  ConvWgrad         in dy, x                         out dw
///  InstanceNormForward  in x, scale, bias, epsilon    out y, mean, inverse variance
///  InstanceNormBackward in dy, x, scale, mean, invVar out dx, dscale, dbias
///  AdaLayerNormForward  in x, scale, bias, epsilon    out y, mean, inverse variance
///  AdaLayerNormBackward in dy, x, scale, mean, invVar out dx, dscale, dbias
///  SdpaForward       in q, k, v, bias, seqLenQ, seqLenKv, pageTableK, pageTableV, dropoutSeed,
///                    dropoutOffset, dropoutMask, dropoutScale      out o, stats
///  SdpaBackward      in q, k, v, o, dO, stats, bias, seqLenQ, seqLenKv, dropoutSeed, dropoutOffset
///                    out dq, dk, dv, dbias
///  SdpaFp8Forward    in q, k, v, seqLenQ, seqLenKv, descaleQ, descaleK, descaleV, descaleS, scaleS, scaleO
///                    out o, stats, amaxS, amaxO
///  SdpaFp8Backward   in q, k, v, o, dO, stats, descaleQ, descaleK, descaleV, descaleO, descaleDO, descaleS,
///                    descaleDP, scaleS, scaleDQ, scaleDK, scaleDV, scaleDP
///                    out dq, dk, dv, amaxDQ, amaxDK, amaxDV, amaxDP
///  Reduction         in x                             out y
struct FrontendNode {
    FrontendNodeKind kind = FrontendNodeKind::Pointwise;
    std::string name;
    std::vector<fe::graph::TensorPointer> inputs;
    std::vector<fe::graph::TensorPointer> outputs;
    fe::NormFwdPhase_t phase = fe::NormFwdPhase_t::NOT_SET;
    fe::PointwiseMode_t mode = fe::PointwiseMode_t::NOT_SET;
    fe::ReductionMode_t reductionMode = fe::ReductionMode_t::NOT_SET;
    fe::ConvolutionMode_t convolutionMode = fe::ConvolutionMode_t::CROSS_CORRELATION;
    std::vector<int64_t> prePadding, postPadding, stride, dilation;
    fe::DataType_t computeType = fe::DataType_t::NOT_SET;
    /// Attention settings (SdpaForward and SdpaBackward).
    struct Attention {
        float scale = 1.0f;
        bool scaleSet = false;
        fe::DiagonalAlignment_t alignment = fe::DiagonalAlignment_t::NOT_SET;
        std::optional<int> leftBound, rightBound;
        bool alibi = false, padding = false;
        std::optional<int> maxSeqLenKv;
        float dropoutProbability = 0.0f;
    } attention;
};

using FrontendKnobChoices = std::vector<std::pair<int64_t, int64_t>>;  // (knob type, value), sorted by type

/// A candidate plan: the engine, its knob choices, the workspace it needs and whether it was built.
struct FrontendPlan {
    int64_t engineId = 0;
    FrontendKnobChoices knobs;
    int64_t workspaceBytes = 0;
    bool built = false;
};

struct FrontendGraphState {
    fe::DataType_t ioType = fe::DataType_t::NOT_SET;
    fe::DataType_t intermediateType = fe::DataType_t::NOT_SET;
    fe::DataType_t computeType = fe::DataType_t::NOT_SET;
    std::string name;
    std::vector<fe::graph::TensorPointer> tensors;  // the graph's own inputs, in the order added
    std::vector<FrontendNode> nodes;
    bool validated = false;
    bool operationGraphBuilt = false;
    bool plansCreated = false;
    std::vector<FrontendPlan> plans;
    /// The plan that execute, serialize and the workspace query use: the one built last by index, or
    /// the first one build_plans built; -1 before any.
    int64_t executedPlan = -1;
    /// Set by the first node whose arguments were refused; validate reports it.
    std::string constructionError;
};

/// Every tensor of the graph (inputs and node outputs) once, in a stable order.
std::vector<fe::graph::TensorPointer> frontendAllTensors(const FrontendGraphState &state);

/// Infers what is unset and checks the graph (the work behind Graph::validate).
fe::error_t validateFrontendGraph(FrontendGraphState &state);

/// Bytes per element of a graph data type; 0 for types the emulation does not compute with.
int64_t frontendElementBytes(fe::DataType_t type);

}  // namespace VexaEmulation
