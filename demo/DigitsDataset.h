// The demo's data: 1,797 handwritten digits (8x8 grey levels, ten classes), scaled to the 28x28
// images the example network reads, written as a dataset directory with a train/validation split.
#pragma once

#include "DeepLearning/Api/Data/DatasetSplitManifest.h"
#include "DeepLearning/Api/Data/FileDataset.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace VexaDemo {

/// Where Debian's python3-sklearn package keeps the digits: one CSV line per image, 64 grey levels
/// (0 to 16, row by row) followed by the class (0 to 9), gzip-compressed.
inline constexpr const char *DIGITS_CSV_PATH = "/usr/lib/python3/dist-packages/sklearn/datasets/data/digits.csv.gz";

inline constexpr uint64_t DIGITS_SOURCE_SIDE = 8;
inline constexpr uint64_t DIGITS_IMAGE_SIDE = 28;
inline constexpr uint64_t DIGITS_NUM_PIXELS = DIGITS_IMAGE_SIDE * DIGITS_IMAGE_SIDE;
inline constexpr uint64_t DIGITS_NUM_CLASSES = 10;

/// The images as the network reads them: "examples" [count, 784] FP32 in [0, 1], "labels"
/// [count, 10] UINT8 one-hot; `classes` keeps each image's class for reporting accuracy.
struct DigitsExamples {
    uint64_t count = 0;
    std::vector<float> examples;
    std::vector<uint8_t> labels;
    std::vector<uint8_t> classes;
};

/// Reads the compressed CSV; a missing file, a malformed line, a grey level outside 0..16 or a
/// class outside 0..9 throws std::runtime_error naming the file and line.
DigitsExamples loadDigits(const std::filesystem::path &csvGz);

/// One 8x8 image of grey levels 0..16 scaled bilinearly (pixel centres aligned) to 28x28 values in
/// [0, 1], row by row.
std::vector<float> scaleDigitImage(const uint8_t (&greyLevels)[DIGITS_SOURCE_SIDE * DIGITS_SOURCE_SIDE]);

/// Writes the examples as a dataset directory (it must not exist or be empty) and opens it.
std::shared_ptr<Vexa::FileDataset> writeDigitsDataset(const DigitsExamples &digits, const std::filesystem::path &directory);

/// A fixed split by `seed`: a pseudo-random `trainFraction` of the examples to train, the rest to the
/// validation population "validate", each in ascending order.
Vexa::DatasetSplitManifest splitDigits(const Vexa::FileDataset &dataset, uint64_t seed, double trainFraction);

}  // namespace VexaDemo
