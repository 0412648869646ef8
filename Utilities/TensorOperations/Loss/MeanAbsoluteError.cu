// The element-wise absolute error; see ElementWiseLosses.h.
#include "Utilities/TensorOperations/Loss/ElementWiseLosses.h"

#include "Utilities/TensorOperations/Loss/ElementWiseLossKernels.cuh"

using namespace VexaLossElements;

namespace {

struct AbsoluteErrorRule {
    template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
    __device__ static LOSS_TYPE element(LABEL_TYPE label, PREDICTION_TYPE prediction, bool computeGradient,
                                        const ElementWiseLossParameters &, PREDICTION_TYPE &gradient) {
        LOSS_TYPE y, p;
        loadInWorkingType<LOSS_TYPE>(label, prediction, y, p);
        const LOSS_TYPE d = subtractIn(p, y);
        const float df = toFloat(d);
        if (computeGradient)
            gradient = toPrediction<PREDICTION_TYPE>(fromFloat<LOSS_TYPE>(df > 0.0f ? 1.0f : df < 0.0f ? -1.0f : 0.0f));
        return fromFloat<LOSS_TYPE>(fabsf(df));
    }
};

}  // namespace

template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
void launchMeanAbsoluteError(void *labels_d, void *predictions_d, void *loss_d, void *gradient_d,
                             uint32_t predictionsPerExample, uint32_t batchSize, bool computeGradient,
                             VexaImplementation::Stream stream) {
    launchElementWiseLoss<AbsoluteErrorRule, LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE>(
        "launchMeanAbsoluteError", labels_d, predictions_d, loss_d, gradient_d, predictionsPerExample, batchSize,
        computeGradient, stream);
}

#define VEXA_INSTANTIATE_MAE(L, P, O)                                                                           \
    template void launchMeanAbsoluteError<L, P, O>(void *, void *, void *, void *, uint32_t, uint32_t, bool,    \
                                                   VexaImplementation::Stream);
VEXA_ELEMENT_WISE_LOSS_INSTANCES(VEXA_INSTANTIATE_MAE)
