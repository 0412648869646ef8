// The pad word of a windowed field: the pad value's element bits, repeated over eight bytes.
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentWindowMaterializationKernel.h"

#include "Utilities/Data/Readers/WindowPadValue.h"

#include <stdexcept>

namespace VexaImplementation::DeviceResidentWindowPadding {

uint64_t dataTypeBytes(DataType dataType) {
    static constexpr uint64_t widths[] = {2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 1, 1, 1, 2};
    const int code = static_cast<int>(dataType);
    if (code < 10 || code > 24) throw std::runtime_error("Unsupported compact resident window data type.");
    return widths[code - 10];
}

uint64_t padBits(DataType dataType, double padValue) {
    // The host reader pads with the same bits, so both use one conversion.
    uint64_t bits = 0;
    if (!windowPadBits(dataType, padValue, bits))
        throw std::runtime_error("Unsupported compact resident non-zero window padding data type.");
    return bits;
}

uint64_t repeatedPadWord(uint64_t bits, uint64_t elementBytes) {
    if (elementBytes == 8) return bits;
    const uint64_t pattern = bits & ((1ull << (8 * elementBytes)) - 1);
    uint64_t word = 0;
    for (uint64_t offset = 0; offset <= 7; offset += elementBytes) word |= pattern << (8 * offset);
    return word;
}

}  // namespace VexaImplementation::DeviceResidentWindowPadding
