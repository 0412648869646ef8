// The rows-per-block rule and error-word checks of the device-resident batch kernels.
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentRowCopy.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <VexaPlatform/BlockThreadScheduling.h>

namespace VexaImplementation::DeviceResidentRowCopy {

namespace {

// Gives 1 for 0 as well as for 1. Callers pass at most 1024 or a row count divided by 512, so the
// doubling cannot wrap.
uint64_t largestPowerOfTwoAtMost(uint64_t value) {
    uint64_t result = 1;
    while (result * 2 <= value) result *= 2;
    return result;
}

// The exact sizes 512 and 1024 are tested first because the general branches would answer
// differently: 512-byte rows in a large batch get 4 here, but 1024 / 512 = 2 below.
uint64_t byteCap(uint64_t b, uint64_t rows) {
    if (b == 512 && rows >= 8192) return 4;
    if (b == 1024 && rows >= 4096) return rows < 16384 ? 2 : 4;
    if (b <= 512) {
        // 100-byte rows give 1024 / 100 = 10, rounded down to 8 rows. Size 0 is mapped to the
        // largest cap instead of dividing by zero.
        const uint64_t cap = largestPowerOfTwoAtMost(b == 0 ? 1024 : 1024 / b);
        return cap < 256 ? cap : 256;
    }
    if (rows < 8192) return 1;
    const uint64_t q = rows >= 16384 ? 4096 / b : 2048 / b;
    return q <= 1 ? 1 : (q <= 3 ? 2 : 4);
}

}  // namespace

uint32_t defaultRowsPerBlock(uint64_t rowBytes, uint64_t logicalRows) {
    // 10000 rows give 10000 / 512 = 19, rounded down to 16.
    const uint64_t rowCap = logicalRows < 2048 ? 4 : largestPowerOfTwoAtMost(logicalRows / 512);
    const uint64_t cappedRows = rowCap < 256 ? rowCap : 256;
    const uint64_t bytes = byteCap(rowBytes, logicalRows);
    return static_cast<uint32_t>(bytes < cappedRows ? bytes : cappedRows);
}

uint32_t rowsPerBlockOnThisPlatform(uint32_t gpuRowsPerBlock, uint64_t rowBytes) {
    if constexpr (VexaPlatform::kBlockThreadsRunSideBySide) {
        return gpuRowsPerBlock;
    } else {
        // For 40000-byte rows the shares 40000 and 20000 are too large and 10000 fits, so a row
        // gets 4 threads and a block 64 rows. The count stops at 256 threads, one row per block.
        uint64_t threadsPerRow = 1;
        while (threadsPerRow < 256 && rowBytes > threadsPerRow * kBytesPerThreadRunInTurn) threadsPerRow *= 2;
        return static_cast<uint32_t>(256 / threadsPerRow);
    }
}

uint32_t *errorWordPointer(Tensor *errorWord, const TensorPlacement &placement) {
    if (errorWord == nullptr) return nullptr;
    VEXA_CHECK(errorWord->isInitialized());
    VEXA_CHECK(errorWord->getPlacement() == placement);
    VEXA_CHECK(errorWord->getDataType() == DataType::UINT32);
    VEXA_CHECK(errorWord->getTotalNumElements() == 1);
    return errorWord->getMemPtr<uint32_t>();
}

}  // namespace VexaImplementation::DeviceResidentRowCopy
