// Output element types of compiled stages.
#include "Utilities/Expression/FusedEquation/StageOutputDTypes.h"

#include "Utilities/Expression/EquationCompiler/CompiledAttentionPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledConvolutionPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledMatmulPlan.h"
#include "Utilities/Expression/EquationCompiler/CompiledNormalizationPlans.h"
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"

namespace VexaImplementation {

using Kind = CompiledExecutionStageKind;

// Finds the element type of a stage output by reading the compiled record that belongs to the
// stage's kind. A kind without a case here, or one whose record pointer is null, leaves the switch
// and takes the type that the stage itself reports for the index. A missing record is therefore
// not an error at this point.
DataType stageOutputDType(const CompiledExecutionStage &stage, size_t index) {
    switch (stage.kind) {
        case Kind::Matmul:
            // Index 1 gives the bias gradient type only when the plan carries one. Index 0, and
            // index 1 without that type, give the type of the matrix output.
            if (stage.matmul != nullptr)
                return index == 1 && stage.matmul->biasGradientDType.has_value() ? *stage.matmul->biasGradientDType
                                                                                 : stage.matmul->outputDType;
            break;
        case Kind::Reduction:
            // The index plays no part for this kind or for the other record-backed kinds below,
            // which hold one output type per record.
            if (stage.reduction != nullptr)
                return stage.reduction->outputDType;
            break;
        case Kind::ArgMinMax:
            if (stage.argMinMax != nullptr)
                return stage.argMinMax->outputDType;
            break;
        case Kind::SegmentedReduction:
            if (stage.segmentedReduction != nullptr)
                return stage.segmentedReduction->outputDType;
            break;
        case Kind::SegmentedBroadcast:
            if (stage.segmentedBroadcast != nullptr)
                return stage.segmentedBroadcast->outputDType;
            break;
        case Kind::Softmax:
            if (stage.softmax != nullptr)
                return stage.softmax->outputDType;
            break;
        case Kind::RmsNorm:
            if (stage.rmsNorm != nullptr)
                return stage.rmsNorm->outputDType;
            break;
        case Kind::LayerNorm:
            if (stage.layerNorm != nullptr)
                return stage.layerNorm->outputDType;
            break;
        case Kind::Convolution:
            if (stage.convolution != nullptr)
                return stage.convolution->yDType;
            break;
        case Kind::ConvolutionBackward:
            if (stage.convolutionBackward != nullptr)
                return stage.convolutionBackward->outputDType;
            break;
        case Kind::ReduceMinMaxBackward:
            if (stage.reduceMinMaxBackward != nullptr)
                return stage.reduceMinMaxBackward->outputDType;
            break;
        case Kind::Attention:
            if (stage.attention != nullptr)
                return stage.attention->outputDType;
            break;
        default:
            break;
    }
    // Reached by kinds with no case above and by null records. Here the index matters again, so it
    // is passed on unchanged.
    return stage.outputDType(index);
}


}  // namespace VexaImplementation
