// The demo's data preparation: reading the digits CSV, scaling the images, writing and splitting them.
#include "demo/DigitsDataset.h"

#include "test/Data/DataTestFolder.h"
#include "test/Support/ThrownText.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <set>
#include <string>

using namespace VexaDemo;
using VexaTest::contains;
using VexaTest::thrownText;

namespace {

/// One CSV line of 64 grey levels (`level(i)`) and a class.
std::string csvLine(const std::function<unsigned(unsigned)> &level, unsigned digitClass) {
    // Each level brings its own trailing comma, so the class lands as the 65th field. The closing
    // newline lets callers build a whole file by joining lines with +.
    std::string line;
    for (unsigned i = 0; i < 64; ++i) line += std::to_string(level(i)) + ",";
    return line + std::to_string(digitClass) + "\n";
}

// The "wb" mode replaces an existing file, so the loop over damaged texts can reuse one path.
// Returning the path lets the call be nested inside loadDigits.
std::filesystem::path writeGz(const std::filesystem::path &path, const std::string &text) {
    gzFile file = gzopen(path.c_str(), "wb");
    gzwrite(file, text.data(), unsigned(text.size()));
    gzclose(file);
    return path;
}

}  // namespace

TEST(DigitsDataset, ScalingKeepsConstantsAndInterpolatesBetweenPixelCentres) {
    uint8_t constant[64];
    // 16 is the highest accepted grey level and maps to 1.0. Interpolating between equal pixels
    // must give that value back, at the borders too.
    std::fill(std::begin(constant), std::end(constant), uint8_t(16));
    for (float value : scaleDigitImage(constant)) EXPECT_FLOAT_EQ(value, 1.0f);

    // Grey level 2 × column: every output row is the same ramp, clamped at the outer centres.
    uint8_t ramp[64];
    for (unsigned i = 0; i < 64; ++i) ramp[i] = uint8_t(2 * (i % 8));
    const std::vector<float> image = scaleDigitImage(ramp);
    EXPECT_FLOAT_EQ(image[0], 0.0f);
    // Column 27 maps to source x = 27.5 * 8 / 28 - 0.5 = 7.357, beyond the last centre at 7, so it
    // takes that pixel's 14 / 16. Column 0 maps to -0.357 and is clamped to pixel 0 in the same
    // way.
    EXPECT_FLOAT_EQ(image[27], 14.0f / 16.0f);
    // The input has no vertical change, so comparing with row 0 catches weights that mix rows
    // wrongly; the second check keeps the ramp from falling between columns.
    for (unsigned row = 0; row < 28; ++row)
        for (unsigned column = 0; column < 28; ++column) {
            EXPECT_FLOAT_EQ(image[row * 28 + column], image[column]);
            if (column > 0) EXPECT_GE(image[column], image[column - 1]);
        }
    // Output centre 14 maps to source x = 14.5 * 8 / 28 - 0.5 = 3.642857: 2 × that, over 16.
    EXPECT_NEAR(image[14], 2.0 * (14.5 * 8.0 / 28.0 - 0.5) / 16.0, 1e-6);
}

TEST(DigitsDataset, LoadsOneHotLabelsAndRefusesDamagedLines) {
    VexaTest::TemporaryFolder folder;
    // i % 17 runs through 0..16 over the 64 pixels, so both ends of the accepted range occur in a
    // line that must load.
    const auto good = writeGz(folder.path() / "good.csv.gz",
                              csvLine([](unsigned i) { return i % 17; }, 3) + csvLine([](unsigned) { return 0u; }, 9));
    const DigitsExamples digits = loadDigits(good);
    ASSERT_EQ(digits.count, 2u);
    // An example takes 28 * 28 = 784 floats, stored one after the other.
    EXPECT_EQ(digits.examples.size(), 2u * 784u);
    EXPECT_EQ(digits.classes, (std::vector<uint8_t>{3, 9}));
    // Labels are flattened to ten bytes per example, so the first ten belong to the first line,
    // whose class 3 sets the byte at index 3.
    EXPECT_EQ(std::vector<uint8_t>(digits.labels.begin(), digits.labels.begin() + 10),
              (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));

    const std::string fine = csvLine([](unsigned) { return 1u; }, 1);
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {fine + csvLine([](unsigned i) { return i == 5 ? 17u : 0u; }, 1), "line 2: grey level 17 is outside 0..16."},
        {csvLine([](unsigned) { return 0u; }, 10), "line 1: class 10 is outside 0..9."},
        {"1,2,3\n", "line 1: expected 65 fields, found 3."},
        {fine + "1,x,3\n", "line 2: expected an integer."},
        {csvLine([](unsigned) { return 0u; }, 1).insert(0, "0,"), "line 1: more than 65 fields."},
        {"", "holds no examples."},
    };
    for (const Case &c : cases) {
        // Overwrites the previous case's file, so a case sees just its own text.
        const auto path = writeGz(folder.path() / "bad.csv.gz", c.text);
        EXPECT_TRUE(contains(thrownText([&] { loadDigits(path); }), c.message)) << c.message;
    }
    EXPECT_TRUE(contains(thrownText([&] { loadDigits(folder.path() / "missing.csv.gz"); }), "Cannot open the digits file"));
}

TEST(DigitsDataset, WritesTheDatasetAndSplitsItReproducibly) {
    VexaTest::TemporaryFolder folder;
    std::string text;
    // Fifty lines with classes e % 10 give five examples per class; shifting the levels by e
    // varies the images.
    for (unsigned e = 0; e < 50; ++e) text += csvLine([e](unsigned i) { return (i + e) % 17; }, e % 10);
    const DigitsExamples digits = loadDigits(writeGz(folder.path() / "d.csv.gz", text));
    const auto dataset = writeDigitsDataset(digits, folder.path() / "dataset");
    EXPECT_EQ(dataset->getNumExamples(), 50u);
    EXPECT_EQ(dataset->getField("examples").dataType, VexaImplementation::DataType::FP32);
    EXPECT_EQ(dataset->getField("labels").dataType, VexaImplementation::DataType::UINT8);

    const Vexa::DatasetSplitManifest a = splitDigits(*dataset, 7, 0.8), b = splitDigits(*dataset, 7, 0.8);
    EXPECT_EQ(a, b);
    const std::vector<uint64_t> train = a.getTrain().materialize(), validate = a.getValidation("validate").materialize();
    EXPECT_EQ(train.size(), 40u);
    EXPECT_EQ(validate.size(), 10u);
    // 40 and 10 indices that merge into 50 distinct ones cannot overlap: an example in both parts
    // would make the set smaller.
    std::set<uint64_t> all(train.begin(), train.end());
    all.insert(validate.begin(), validate.end());
    EXPECT_EQ(all.size(), 50u);
    // Only the second argument differs from the call for a, so the changed training list comes
    // from it.
    EXPECT_NE(splitDigits(*dataset, 8, 0.8).getTrain().materialize(), train);
    EXPECT_TRUE(contains(thrownText([&] { splitDigits(*dataset, 7, 1.0); }), "train fraction"));
}
