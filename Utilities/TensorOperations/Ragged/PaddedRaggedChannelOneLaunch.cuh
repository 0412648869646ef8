// Definition of the channel-one launcher, included only by the files that instantiate it.
#pragma once

#include "Utilities/TensorOperations/Ragged/PaddedRaggedChannelOneLaunch.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceKernel.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequenceKernels.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime.h>

#include <stdexcept>

namespace VexaImplementation::PaddedRaggedDetail {

template <typename Offset, typename RowIndex, typename ValueIndex, typename ByteCount, bool PackedToPadded>
void launchChannelOneDirectCopyRows(const Tensor &source, Tensor &destination, const Tensor &offsets,
                                    const PaddedRaggedPackLaunchPlan &plan, Stream &stream, uint32_t *errorWord) {
    const uint32_t rowsPerBlock = plan.rowsPerBlock;
    if (rowsPerBlock == 0 || rowsPerBlock > 256 || (rowsPerBlock & (rowsPerBlock - 1)) != 0)
        throw std::logic_error("Invalid padded ragged C==1 rows-per-CTA selection.");
    const auto *src = static_cast<const unsigned char *>(source.getMemPtr<void>());
    auto *dst = static_cast<unsigned char *>(destination.getMemPtr<void>());
    const Offset *rowOffsets = nullptr;
    if constexpr (sizeof(Offset) == 4)
        rowOffsets = offsets.getMemPtr<unsigned int>();
    else
        rowOffsets = reinterpret_cast<const Offset *>(offsets.getMemPtr<unsigned long>());
    const cudaStream_t cudaStream = stream.getStream();
    const dim3 grid(plan.directCopyBlockCount), block(256);
    const auto rows = static_cast<RowIndex>(plan.rows);
    const auto maxTotalValues = static_cast<ValueIndex>(plan.maxTotalValues);
    const auto maxLength = static_cast<ValueIndex>(plan.maxLength);
    auto launch = [&]<unsigned int RowsPerBlock>() {
        vexaLaunch((channelOnePaddedRaggedDirectCopyKernel<Offset, RowIndex, ValueIndex, ByteCount, RowsPerBlock,
                                                           PackedToPadded>),
                   grid, block, 0, cudaStream, src, rowOffsets, dst, rows, maxTotalValues, maxLength,
                   plan.elementShift, errorWord);
    };
    switch (rowsPerBlock) {
        case 1: launch.template operator()<1>(); break;
        case 2: launch.template operator()<2>(); break;
        case 4: launch.template operator()<4>(); break;
        case 8: launch.template operator()<8>(); break;
        case 16: launch.template operator()<16>(); break;
        case 32: launch.template operator()<32>(); break;
        case 64: launch.template operator()<64>(); break;
        case 128: launch.template operator()<128>(); break;
        default: launch.template operator()<256>(); break;
    }
}

}  // namespace VexaImplementation::PaddedRaggedDetail
