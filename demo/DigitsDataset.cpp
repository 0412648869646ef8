// The demo's data: reading the digits, scaling them, writing the dataset and its split.
#include "demo/DigitsDataset.h"

#include "Utilities/Data/Storage/DatasetWriter.h"
#include "Utilities/Random/FullPeriodRandom.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>

namespace VexaDemo {

namespace {

// 8 * 8 = 64: the bound of the grey level arrays, and also the zero-based index of the class field
// that follows them on a line.
constexpr uint64_t SOURCE_PIXELS = DIGITS_SOURCE_SIDE * DIGITS_SOURCE_SIDE;

/// gzFile closed on every exit.
struct GzFile {
    gzFile file;
    // gzopen returns null on failure and nothing is thrown here, so the owner has to test `file`
    // before reading from it.
    explicit GzFile(const std::filesystem::path &path) : file(gzopen(path.c_str(), "rb")) {}
    ~GzFile() {
        if (file != nullptr) gzclose(file);
    }
    // A copy would hold the same handle, and the second destructor would close it again.
    GzFile(const GzFile &) = delete;
    GzFile &operator=(const GzFile &) = delete;
};

[[noreturn]] void throwBadLine(const std::filesystem::path &path, uint64_t lineNumber, const std::string &why) {
    throw std::runtime_error("Digits file '" + path.string() + "' line " + std::to_string(lineNumber) + ": " + why);
}

/// The 65 comma-separated integers of one line: 64 grey levels, then the class.
void parseLine(std::string_view line, const std::filesystem::path &path, uint64_t lineNumber,
               uint8_t (&greyLevels)[SOURCE_PIXELS], uint8_t &digitClass) {
    // While a field is being handled this is its zero-based index; after the increment it is the
    // number of fields read so far.
    uint64_t field = 0;
    const char *cursor = line.data();
    const char *end = line.data() + line.size();
    while (true) {
        unsigned value = 0;
        // Parsing into an unsigned takes digits only: a minus sign, a leading space or a number
        // too large for the type ends in the error below.
        const auto [next, error] = std::from_chars(cursor, end, value);
        if (error != std::errc() || next == cursor) throwBadLine(path, lineNumber, "expected an integer.");
        if (field < SOURCE_PIXELS) {
            if (value > 16) throwBadLine(path, lineNumber, "grey level " + std::to_string(value) + " is outside 0..16.");
            greyLevels[field] = static_cast<uint8_t>(value);
        } else if (field == SOURCE_PIXELS) {
            if (value >= DIGITS_NUM_CLASSES) throwBadLine(path, lineNumber, "class " + std::to_string(value) + " is outside 0..9.");
            digitClass = static_cast<uint8_t>(value);
        } else {
            throwBadLine(path, lineNumber, "more than 65 fields.");
        }
        ++field;
        cursor = next;
        // The end is accepted only straight after a number. A trailing comma moves the cursor to
        // the end and loops once more, where the empty rest fails as "expected an integer".
        if (cursor == end) break;
        if (*cursor != ',') throwBadLine(path, lineNumber, "fields must be separated by commas.");
        ++cursor;
    }
    // Catches short lines only, since a 66th field has already thrown inside the loop.
    if (field != SOURCE_PIXELS + 1) throwBadLine(path, lineNumber, "expected 65 fields, found " + std::to_string(field) + ".");
}

}  // namespace

std::vector<float> scaleDigitImage(const uint8_t (&greyLevels)[SOURCE_PIXELS]) {
    std::vector<float> image(DIGITS_NUM_PIXELS);
    constexpr double scale = double(DIGITS_SOURCE_SIDE) / double(DIGITS_IMAGE_SIDE);
    constexpr double last = double(DIGITS_SOURCE_SIDE - 1);
    // The source coordinate of an output pixel's centre, clamped to the outer source centres.
    auto source = [&](uint64_t outputIndex, uint64_t &low, double &weight) {
        // With scale 8/28, output 14 maps to 14.5 * 0.2857 - 0.5 = 3.643, so low is 3 and the
        // weight 0.643. Output 0 would land at -0.357 and output 27 at 7.357; the clamp moves them
        // to 0 and 7.
        const double x = std::clamp((double(outputIndex) + 0.5) * scale - 0.5, 0.0, last);
        // Capped at 6 so that low + 1 stays inside the image: x = 7 gives low 6 with weight 1,
        // which is exactly the last source pixel.
        low = std::min<uint64_t>(uint64_t(x), DIGITS_SOURCE_SIDE - 2);
        weight = x - double(low);
    };
    for (uint64_t row = 0; row < DIGITS_IMAGE_SIDE; ++row) {
        uint64_t y0;
        double wy;
        source(row, y0, wy);
        for (uint64_t column = 0; column < DIGITS_IMAGE_SIDE; ++column) {
            uint64_t x0;
            double wx;
            source(column, x0, wx);
            auto at = [&](uint64_t y, uint64_t x) { return double(greyLevels[y * DIGITS_SOURCE_SIDE + x]); };
            const double top = at(y0, x0) * (1.0 - wx) + at(y0, x0 + 1) * wx;
            const double bottom = at(y0 + 1, x0) * (1.0 - wx) + at(y0 + 1, x0 + 1) * wx;
            // The weights are non-negative and sum to 1, so the blend stays within 0..16 and the
            // division brings it into [0, 1].
            image[row * DIGITS_IMAGE_SIDE + column] = float((top * (1.0 - wy) + bottom * wy) / 16.0);
        }
    }
    return image;
}

DigitsExamples loadDigits(const std::filesystem::path &csvGz) {
    GzFile input(csvGz);
    if (input.file == nullptr)
        throw std::runtime_error("Cannot open the digits file '" + csvGz.string() +
                                 "' (Debian's python3-sklearn package installs it; scripts/setup installs that package).");
    DigitsExamples digits;
    std::string line;
    char buffer[4096];
    uint64_t lineNumber = 0;
    while (gzgets(input.file, buffer, sizeof(buffer)) != nullptr) {
        line.assign(buffer);
        // gzgets stops at a newline or a full buffer, so a missing newline before the end of the
        // file means the line was cut at 4095 characters. The last line may lack its newline. The
        // counter has not advanced yet, hence the + 1.
        if (!line.empty() && line.back() != '\n' && !gzeof(input.file)) throwBadLine(csvGz, lineNumber + 1, "line too long.");
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // Blank lines are counted before they are skipped, so error messages give the line's real
        // position in the file.
        ++lineNumber;
        if (line.empty()) continue;
        // Left uninitialised because parseLine either fills all 64 entries or throws.
        uint8_t greyLevels[SOURCE_PIXELS];
        uint8_t digitClass = 0;
        parseLine(line, csvGz, lineNumber, greyLevels, digitClass);
        const std::vector<float> image = scaleDigitImage(greyLevels);
        digits.examples.insert(digits.examples.end(), image.begin(), image.end());
        for (uint64_t c = 0; c < DIGITS_NUM_CLASSES; ++c) digits.labels.push_back(c == digitClass ? 1 : 0);
        digits.classes.push_back(digitClass);
        ++digits.count;
    }
    int status = Z_OK;
    // gzgets returns null both at the end of the data and on a read or decompression error; only
    // the stream's status tells them apart, so a damaged file isn't taken for a shorter one.
    const char *message = gzerror(input.file, &status);
    if (status != Z_OK && status != Z_STREAM_END)
        throw std::runtime_error("Reading the digits file '" + csvGz.string() + "' failed: " + message);
    if (digits.count == 0) throw std::runtime_error("The digits file '" + csvGz.string() + "' holds no examples.");
    return digits;
}

std::shared_ptr<Vexa::FileDataset> writeDigitsDataset(const DigitsExamples &digits, const std::filesystem::path &directory) {
    using VexaImplementation::DataType;
    // Shapes here are per example; the arrays passed to the writer below carry the same names and
    // types with the example count as an added first dimension.
    const DatasetLayout layout = DatasetLayout::fromTensorShapes({{"examples", {DIGITS_NUM_PIXELS}, DataType::FP32},
                                                                  {"labels", {DIGITS_NUM_CLASSES}, DataType::UINT8}});
    DatasetWriter writer(directory, layout, /*examplesPerShard=*/1024, digits.count, /*preallocate=*/false);
    writer.writeIndexedExamples(
        {{"examples",
          {DataType::FP32, {digits.count, DIGITS_NUM_PIXELS}, digits.examples.data(), digits.examples.size() * sizeof(float)}},
         {"labels", {DataType::UINT8, {digits.count, DIGITS_NUM_CLASSES}, digits.labels.data(), digits.labels.size()}}});
    // The writer is closed before the directory is opened for reading.
    writer.close();
    return Vexa::FileDataset::open(directory);
}

Vexa::DatasetSplitManifest splitDigits(const Vexa::FileDataset &dataset, uint64_t seed, double trainFraction) {
    const uint64_t count = dataset.getNumExamples();
    // Written as a negated range test so that NaN, which fails every comparison, is rejected too.
    if (!(trainFraction > 0.0 && trainFraction < 1.0)) throw std::invalid_argument("The train fraction must lie in (0, 1).");
    // For 1,797 examples and 0.8 this rounds 1437.6 to 1438, leaving 359 to validate. The clamp
    // keeps at least one example on each side for extreme fractions.
    const uint64_t trainCount = std::clamp<uint64_t>(uint64_t(std::llround(double(count) * trainFraction)), 1, count - 1);
    FullPeriodRandom order(count, false);
    order.reseed(seed);
    std::vector<uint64_t> train, validate;
    // The first trainCount draws go to train and the others to validate. The two lists are
    // disjoint and cover the dataset only because the generator yields each index once in `count`
    // draws.
    for (uint64_t i = 0; i < count; ++i) (i < trainCount ? train : validate).push_back(order.nextValue());
    // Sorting discards the draw order; the seed decides only which side an example falls on.
    std::sort(train.begin(), train.end());
    std::sort(validate.begin(), validate.end());
    return Vexa::DatasetSplitManifest(dataset, std::move(train), std::move(validate), std::nullopt);
}

}  // namespace VexaDemo
