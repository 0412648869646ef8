// The cross-entropy dispatch; see CrossEntropyLoss.h.
#include "Utilities/TensorOperations/Loss/CrossEntropyLoss.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cuda_fp16.h>

// Picks the launcher for a cross-entropy request and forwards the caller's pointers, scaling
// factors and stream to it unchanged; no kernel is started here directly. The loss type is tested
// first and the label kind second, so indexLabels has no influence on a binary loss. Both
// decisions are made at run time, while the element types are fixed at compile time by the
// instantiations at the end.
template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
void launchElementWiseCrossEntropyLoss(void *labels_d, void *predictions_d, void *loss_d, void *gradient_d,
                                       uint32_t numClasses, uint32_t batchSize, bool computeGradient,
                                       uint32_t lossScalingFactor, float lossWeight,
                                       CrossEntropyLossType crossEntropyLossType, bool indexLabels,
                                       VexaImplementation::Stream stream) {
    // An enum with a fixed int32_t base can hold any 32-bit value. Without this check a stray
    // value such as 0 would fall past the BINARY test and run as categorical.
    VEXA_CHECK(crossEntropyLossType == CrossEntropyLossType::BINARY ||
               crossEntropyLossType == CrossEntropyLossType::CATEGORICAL);
    // The binary launcher receives no numClasses, so batchSize alone gives it the element count.
    if (crossEntropyLossType == CrossEntropyLossType::BINARY)
        launchElementWiseBinaryCrossEntropyLoss<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE>(
            labels_d, predictions_d, loss_d, gradient_d, batchSize, computeGradient, lossScalingFactor, lossWeight,
            stream);
    else if (indexLabels)
        launchElementWiseCategoricalCrossEntropyLoss_classIndexLabels<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE>(
            labels_d, predictions_d, loss_d, gradient_d, numClasses, batchSize, computeGradient, lossScalingFactor,
            lossWeight, stream);
    else
        launchElementWiseCategoricalCrossEntropyLoss_oneHotLabels<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE>(
            labels_d, predictions_d, loss_d, gradient_d, numClasses, batchSize, computeGradient, lossScalingFactor,
            lossWeight, stream);
}

// The template body sits in a .cpp, so other translation units can link only against combinations
// instantiated here.
#define VEXA_INSTANTIATE_DISPATCH(L, P, O)                                                                     \
    template void launchElementWiseCrossEntropyLoss<L, P, O>(void *, void *, void *, void *, uint32_t, uint32_t, \
                                                             bool, uint32_t, float, CrossEntropyLossType, bool,  \
                                                             VexaImplementation::Stream);
// Four prediction and loss pairs per label type, which makes 24 instantiations for the six label
// types below.
#define VEXA_INSTANTIATE_DISPATCH_LABEL(L)       \
    VEXA_INSTANTIATE_DISPATCH(L, __half, __half) \
    VEXA_INSTANTIATE_DISPATCH(L, __half, float)  \
    VEXA_INSTANTIATE_DISPATCH(L, float, __half)  \
    VEXA_INSTANTIATE_DISPATCH(L, float, float)
// Because indexLabels is a run-time flag, bool, __half and float labels also compile the
// class-index branch, although that launcher refuses them when it is reached.
VEXA_INSTANTIATE_DISPATCH_LABEL(bool)
VEXA_INSTANTIATE_DISPATCH_LABEL(uint8_t)
VEXA_INSTANTIATE_DISPATCH_LABEL(uint16_t)
VEXA_INSTANTIATE_DISPATCH_LABEL(uint32_t)
VEXA_INSTANTIATE_DISPATCH_LABEL(__half)
VEXA_INSTANTIATE_DISPATCH_LABEL(float)
