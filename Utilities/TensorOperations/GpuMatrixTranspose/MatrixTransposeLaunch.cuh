// Host side of the transpose for one input element type: the typed launch and the output-type
// dispatch. Included only by the MatrixTransposeFrom*.cu units, which instantiate it per input type.
#pragma once

#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/GpuMatrixTranspose/MatrixTransposeDispatch.h"
#include "Utilities/TensorOperations/GpuMatrixTranspose/MatrixTransposeKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime_api.h>

#include <stdexcept>

namespace VexaImplementation::MatrixTransposeDispatch {

/// Enqueues the transpose of the rows x cols matrix of In at `input` into `output` as Out, at vector
/// width W, and checks the launch (the thread's last error, which it also clears). No other test:
/// the entry points have refused null pointers, empty matrices and counts above INT32_MAX.
template <typename In, typename Out, int W>
void launchTypedMatrixTranspose(void *output, const void *input, unsigned int rows, unsigned int cols,
                                cudaStream_t stream) {
    constexpr unsigned edge = MatrixTransposePolicy::tileEdge(W);
    const dim3 grid((cols + edge - 1) / edge, (rows + edge - 1) / edge, 1);
    const dim3 block(MatrixTransposePolicy::blockX, MatrixTransposePolicy::blockY, 1);
    vexaLaunch((matrixTransposeCastKernel<In, Out, W>), grid, block, 0, stream, static_cast<Out *>(output),
               static_cast<const In *>(input), static_cast<int>(rows), static_cast<int>(cols));
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <typename In, int W>
void dispatchOutputType(void *output, const void *input, unsigned int rows, unsigned int cols, DataType outputType,
                        cudaStream_t stream) {
    const bool launched = visitTransposeElementType(outputType, [&]<typename Out>() {
        // Each dispatcher serves the outputs its width is chosen for; the kernel exists for those only.
        if constexpr (MatrixTransposePolicy::vectorWidthFor(sizeof(In), sizeof(Out)) == W) {
            launchTypedMatrixTranspose<In, Out, W>(output, input, rows, cols, stream);
            return true;
        } else {
            return false;
        }
    });
    if (!launched)
        throw std::runtime_error("Unsupported transpose output dtype.");
}

}  // namespace VexaImplementation::MatrixTransposeDispatch

/// Instantiates the dispatchers of one input type: one per vector width the type can be given.
#define VEXA_INSTANTIATE_TRANSPOSE_DISPATCH(In, W)                                                        \
    template void ::VexaImplementation::MatrixTransposeDispatch::dispatchOutputType<In, W>(                \
        void *, const void *, unsigned int, unsigned int, ::VexaImplementation::DataType, cudaStream_t)
