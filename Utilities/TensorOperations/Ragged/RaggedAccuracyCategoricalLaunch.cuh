// The typed launcher of the categorical partial-count kernel, included by the per-lane-count files.
#pragma once

#include "Utilities/TensorOperations/Ragged/RaggedAccuracyLaunchers.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/RaggedAccuracyKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

namespace VexaImplementation::RaggedAccuracyDetail {

template <unsigned int Lanes, typename Pred, typename Label, typename Index, bool ClassIndexLabels>
void launchCategoricalTyped(const Tensor &predictions, const Tensor &labels, Tensor &workspace,
                            Index activeValueCount, Index numClasses, uint32_t partialBlocks, Tensor &correctCount,
                            Tensor &tokenCount, Stream &stream) {
    const Pred *predictionPtr = predictions.getMemPtr<Pred>();
    const Label *labelPtr = labels.getMemPtr<Label>();
    auto *partials = reinterpret_cast<unsigned long long *>(workspace.getMemPtr<uint64_t>());
    float *correct = correctCount.getMemPtr<float>();
    float *tokens = tokenCount.getMemPtr<float>();
    vexaLaunch((categoricalAccuracyPartialsKernel<Lanes, Pred, Label, Index, ClassIndexLabels>), dim3(partialBlocks),
               dim3(kThreads), 0, stream.getStream(), predictionPtr, labelPtr, partials, activeValueCount, numClasses,
               correct, tokens);
    VEXA_CHECK_STATUS(cudaPeekAtLastError());
}

}  // namespace VexaImplementation::RaggedAccuracyDetail

#define VEXA_INSTANTIATE_CATEGORICAL_LAUNCH(P, L, I, C)                                                     \
    template void VexaImplementation::RaggedAccuracyDetail::launchCategoricalTyped<VEXA_LANES, P, L, I, C>( \
        const Tensor &, const Tensor &, Tensor &, I, I, uint32_t, Tensor &, Tensor &, Stream &);
