// Two small written file datasets for the compact device copy: one with a fixed-size field, a
// ragged field and an indexed window with its mask across three shards, one with affine windows.
#pragma once

#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Implementation/Data/Materialization/DatasetMaterializationDescription.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include <filesystem>
#include <vector>

namespace VexaTest {

using Vexa::DatasetMaterializationDescription;
using VexaImplementation::DataType;
using Mode = DatasetLayout::WindowedTensorReferenceMode;

/// Five rows in shards of two: "a" int32 [1], ragged "r" of uint16 pairs (row e holds e values),
/// and a window "w" of 4 fp32 steps over source "s" (key 7, steps 10..15 with step index 0..5;
/// row e starts at e - 1) with mask "m".
inline DatasetMaterializationDescription writeIndexed(const std::filesystem::path &directory) {
    const DatasetLayout layout =
        DatasetLayout::fromTensorShapes({{"a", {1}, DataType::INT32}}, {{"s", {}, DataType::FP32, DataType::INT32}},
                                        {{"w", {4}, "s", DataType::INT32, -1.0, std::string("m"), Mode::Indexed}},
                                        {{"r", {2}, DataType::UINT16}});
    DatasetWriter writer(directory, layout, 2, std::nullopt, false);
    const int32_t key = 7;
    const float steps[6] = {10, 11, 12, 13, 14, 15};
    writer.writeWindowSource("s", {DataType::FP32, &key, 0, {6}, steps, sizeof steps});
    for (uint64_t e = 0; e < 5; ++e) {
        const int32_t a = static_cast<int32_t>(100 + e);
        const int32_t start = static_cast<int32_t>(e) - 1;
        std::vector<uint16_t> values(2 * e + 1);
        for (uint64_t v = 0; v < values.size(); ++v) values[v] = static_cast<uint16_t>(1000 * e + v);
        writer.writeIndexedExample({{"a", {DataType::INT32, {1}, &a, 4}}}, {{"w", {DataType::INT32, DataType::INT32, &key, &start}}},
                                   {{"r", {DataType::UINT16, {e, 2}, values.data(), 4 * e}}});
    }
    writer.close();
    return Vexa::describeDatasetMaterialization(*Vexa::FileDataset::open(directory));
}

/// Eight rows "d" uint8 with an affine window "w" of 3 int16 steps over key 3: rows 0..4 start at
/// 2i - 1, rows 5..7 at i + 100 (a second segment).
inline DatasetMaterializationDescription writeAffine(const std::filesystem::path &directory) {
    const DatasetLayout layout = DatasetLayout::fromTensorShapes(
        {{"d", {1}, DataType::UINT8}}, {{"s", {}, DataType::INT16, DataType::INT64}},
        {{"w", {3}, "s", DataType::INT64, 0.0, std::nullopt, Mode::Affine}});
    DatasetWriter writer(directory, layout, 100, std::nullopt, false);
    const int64_t key = 3;
    std::vector<int16_t> steps(200);
    for (size_t i = 0; i < steps.size(); ++i) steps[i] = static_cast<int16_t>(i);
    writer.writeWindowSource("s", {DataType::INT16, &key, 0, {steps.size()}, steps.data(), 2 * steps.size()});
    const std::vector<uint8_t> dense(8, 1);
    writer.writeAffineExamples(5, {{"d", {DataType::UINT8, {5, 1}, dense.data(), 5}}}, {{"w", {DataType::INT64, &key, -1, 2, 0}}});
    writer.writeAffineExamples(3, {{"d", {DataType::UINT8, {3, 1}, dense.data(), 3}}}, {{"w", {DataType::INT64, &key, 100, 1, 5}}});
    writer.close();
    return Vexa::describeDatasetMaterialization(*Vexa::FileDataset::open(directory));
}

}  // namespace VexaTest
