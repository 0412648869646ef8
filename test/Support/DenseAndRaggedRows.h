// Test helper: ten dataset rows of dense and ragged tensors and their writer views, for the tests
// and the fuzz harness of the dataset readers.
#pragma once

#include "Utilities/Data/Storage/DatasetWriter.h"

#include <cstdint>
#include <vector>

namespace VexaTest {

/// Ten rows of a: int32 [2] (row*10, row*10+1), b: uint8 [1] (row), and a ragged fp32 r with
/// row % 3 values (row + 0.25 v).
struct DenseAndRaggedRows {
    static constexpr uint64_t kRows = 10;
    std::vector<int32_t> a;
    std::vector<uint8_t> b;
    std::vector<float> values;
    std::vector<uint64_t> offsets{0};

    DenseAndRaggedRows() {
        for (uint64_t row = 0; row < kRows; ++row) {
            a.push_back(int32_t(row * 10));
            a.push_back(int32_t(row * 10 + 1));
            b.push_back(uint8_t(row));
            for (uint64_t v = 0; v < row % 3; ++v)
                values.push_back(float(row) + 0.25f * float(v));
            offsets.push_back(values.size());
        }
    }
    /// The views of "a" and "b".
    DatasetWriter::TensorBatchViews dense() const {
        using VexaImplementation::DataType;
        return {{"a", {DataType::INT32, {kRows, 2}, a.data(), 8 * kRows}},
                {"b", {DataType::UINT8, {kRows, 1}, b.data(), kRows}}};
    }
    /// The view of "r".
    DatasetWriter::RaggedBatchViews ragged() const {
        DatasetWriter::RaggedTensorBatchView view;
        view.dataType = VexaImplementation::DataType::FP32;
        view.shape = {values.size()};
        view.data = values.data();
        view.numBytes = 4 * values.size();
        view.offsets = offsets.data();
        view.numExamples = kRows;
        return {{"r", view}};
    }
};

}  // namespace VexaTest
