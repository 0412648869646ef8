// The AVX2/F16C loops behind HostHalfConversions.h; only called on CPUs that run both.
#pragma once

#include <cstdint>

namespace VexaImplementation::HostConversion {

void convertFloatToHalfAvx2(const float *source, uint16_t *dest, int64_t count, bool streamingStores);
void convertHalfToFloatAvx2(const uint16_t *source, float *dest, int64_t count, bool streamingStores);
void convertFloatToBf16Avx2(const float *source, uint16_t *dest, int64_t count, bool streamingStores);
void convertBf16ToFloatAvx2(const uint16_t *source, float *dest, int64_t count, bool streamingStores);

}  // namespace VexaImplementation::HostConversion
