// Running host and GPU conversions on raw bit patterns for the conversion tests.
#pragma once

#include "ConversionReference.h"

#include "Utilities/TensorOperations/DataTypeConversions/TypeConverter.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace ConversionTest {

/// Packs bit patterns into an array of `type` elements.
inline std::vector<unsigned char> packBits(DataType type, const std::vector<uint64_t> &bits) {
    const unsigned bytes = typeBytes(type);
    std::vector<unsigned char> packed(bits.size() * bytes);
    for (size_t i = 0; i < bits.size(); ++i)
        std::memcpy(packed.data() + i * bytes, &bits[i], bytes);  // little endian: the low bytes
    return packed;
}

inline std::vector<uint64_t> unpackBits(DataType type, const unsigned char *packed, size_t count) {
    const unsigned bytes = typeBytes(type);
    std::vector<uint64_t> bits(count, 0);
    for (size_t i = 0; i < count; ++i)
        std::memcpy(&bits[i], packed + i * bytes, bytes);
    return bits;
}

/// Runs the host function of the converter on the calling thread, as a stream would.
inline void runHostFunction(void *source, void *dest, DataType from, DataType to, int64_t numElements) {
    VexaImplementation::TypeConverter::Args args;
    args.source = source;
    args.dest = dest;
    args.numElements = numElements;
    args.sourceDataType = from;
    args.destDataType = to;
    VexaImplementation::TypeConverter::cpuConvertType(&args);
}

/// Converts the patterns on the host, out of place.
inline std::vector<uint64_t> hostConvert(DataType from, DataType to, const std::vector<uint64_t> &bits) {
    std::vector<unsigned char> source = packBits(from, bits);
    std::vector<unsigned char> dest(bits.size() * typeBytes(to), 0xA5);
    runHostFunction(source.data(), dest.data(), from, to, static_cast<int64_t>(bits.size()));
    return unpackBits(to, dest.data(), bits.size());
}

}  // namespace ConversionTest
