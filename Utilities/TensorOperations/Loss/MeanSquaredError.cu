// The element-wise squared error; see ElementWiseLosses.h.
#include "Utilities/TensorOperations/Loss/ElementWiseLosses.h"

#include "Utilities/TensorOperations/Loss/ElementWiseLossKernels.cuh"

using namespace VexaLossElements;

namespace {

struct SquaredErrorRule {
    template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
    __device__ static LOSS_TYPE element(LABEL_TYPE label, PREDICTION_TYPE prediction, bool computeGradient,
                                        const ElementWiseLossParameters &, PREDICTION_TYPE &gradient) {
        LOSS_TYPE y, p;
        loadInWorkingType<LOSS_TYPE>(label, prediction, y, p);
        const LOSS_TYPE d = subtractIn(p, y);
        if (computeGradient) {
            if constexpr (std::is_same_v<LABEL_TYPE, float> && std::is_same_v<PREDICTION_TYPE, __half> &&
                          std::is_same_v<LOSS_TYPE, float>)
                gradient = __hmul(__float2half_rn(2.0f), __float2half_rn(d));  // doubled in fp16
            else if constexpr (std::is_same_v<LOSS_TYPE, __half>)
                gradient = toPrediction<PREDICTION_TYPE>(__hmul(__float2half_rn(2.0f), d));
            else
                gradient = toPrediction<PREDICTION_TYPE>(d + d);
        }
        return multiplyIn(d, d);
    }
};

}  // namespace

template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
void launchMeanSquaredError(void *labels_d, void *predictions_d, void *loss_d, void *gradient_d,
                            uint32_t predictionsPerExample, uint32_t batchSize, bool computeGradient,
                            VexaImplementation::Stream stream) {
    launchElementWiseLoss<SquaredErrorRule, LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE>(
        "launchMeanSquaredError", labels_d, predictions_d, loss_d, gradient_d, predictionsPerExample, batchSize,
        computeGradient, stream);
}

#define VEXA_INSTANTIATE_MSE(L, P, O)                                                                           \
    template void launchMeanSquaredError<L, P, O>(void *, void *, void *, void *, uint32_t, uint32_t, bool,     \
                                                  VexaImplementation::Stream);
VEXA_ELEMENT_WISE_LOSS_INSTANCES(VEXA_INSTANTIATE_MSE)
