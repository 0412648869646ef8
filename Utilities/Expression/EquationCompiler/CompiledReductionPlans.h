// The compiled plans of reductions, scans, segmented operations and softmax: what the stamped CUB and
// softmax stages need to know of one stage, fixed at compile time.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/ExprNode.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace VexaImplementation {

struct CompiledReduction {
    ExprOp op = ExprOp::RSUM;
    /// Sorted, each axis once.
    std::vector<uint64_t> reductionAxes;
    std::vector<uint64_t> squeezeAxes;
    DataType inputDType = DataType::FP32;
    DataType computeDType = DataType::FP32;
    DataType outputDType = DataType::FP32;
};

struct CompiledArgMinMax {
    ExprOp op = ExprOp::RARGMIN;
    std::vector<uint64_t> reductionAxes;
    std::vector<uint64_t> squeezeAxes;
    DataType inputDType = DataType::FP32;
    DataType outputDType = DataType::UINT32;
    DataType computeDType = DataType::FP32;
};

struct CompiledReduceMinMaxBackward {
    ExprOp op = ExprOp::RMIN_BW;
    std::vector<uint64_t> reductionAxes;
    std::vector<uint64_t> squeezeAxes;
    DataType inputDType = DataType::FP32;
    DataType gradDType = DataType::FP32;
    DataType outputDType = DataType::FP32;
    DataType computeDType = DataType::FP32;
    bool segmented = false;
    std::optional<DataType> offsetsDType;
};

struct CompiledScan {
    ScanOp scanOp = ScanOp::Sum;
    ScanMode scanMode = ScanMode::Exclusive;
    uint64_t scanAxis = 0;
    bool scanReverse = false;
    bool segmented = false;
    DataType inputDType = DataType::FP32;
    DataType outputDType = DataType::FP32;
    std::optional<DataType> offsetsDType;
};

struct CompiledScanMinMaxBackward {
    /// Min for the min routes, Max for the max routes.
    ScanOp scanOp = ScanOp::Min;
    ScanMode scanMode = ScanMode::Exclusive;
    uint64_t scanAxis = 0;
    bool scanReverse = false;
    bool segmented = false;
    DataType inputDType = DataType::FP32;
    DataType gradDType = DataType::FP32;
    DataType outputDType = DataType::FP32;
    std::optional<DataType> offsetsDType;
};

struct CompiledSegmentedReduction {
    ExprOp op = ExprOp::SEGMENTED_REDUCE_SUM;
    DataType valuesDType = DataType::FP32;
    DataType outputDType = DataType::FP32;
    DataType offsetsDType = DataType::UINT32;
    uint64_t elementsPerValue = 1;
};

struct CompiledSegmentedBroadcast {
    DataType valuesDType = DataType::FP32;
    DataType outputDType = DataType::FP32;
    DataType offsetsDType = DataType::UINT32;
    uint64_t maxActiveValues = 0;
    uint64_t elementsPerValue = 1;
    bool normalizeByLength = false;
};

struct CompiledSoftmax {
    /// The softmax library's values: algorithm 0 fast, 1 accurate, 2 log; mode 0 instance, 1 channel.
    int32_t algorithm = 1;
    int32_t mode = 1;
    DataType inputDType = DataType::FP32;
    DataType outputDType = DataType::FP32;
    bool backward = false;
    /// kNoExprNode for a dense softmax.
    uint32_t raggedOffsetsSlot = kNoExprNode;
    /// The node's row-partition metadata (meaningful for the ragged forms).
    uint64_t raggedBatchSize = 0;
    uint64_t raggedMaxActiveValues = 0;
    uint64_t raggedElementsPerValue = 1;
};

}  // namespace VexaImplementation
