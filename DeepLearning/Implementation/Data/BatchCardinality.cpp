// See BatchCardinality.h.
#include "DeepLearning/Implementation/Data/BatchCardinality.h"

#include <algorithm>

namespace VexaImplementation {

// Works out how many real examples a batch holds, once the checks have fixed the range of the
// inputs.
uint64_t validExamplesForBatch(uint64_t batchNum, uint64_t numExamples, uint64_t batchCapacity) {
    VEXA_CHECK(numExamples >= 1);
    VEXA_CHECK(batchCapacity >= 1);
    VEXA_CHECK(batchCapacity <= std::numeric_limits<uint32_t>::max());
    // With 10 examples and capacity 4 the last batch is (10 - 1) / 4 = 2, so the subtraction below
    // cannot wrap: it gives min(4, 10 - 8) = 2.
    VEXA_CHECK(batchNum <= (numExamples - 1) / batchCapacity);
    const uint64_t validExamples = std::min(batchCapacity, numExamples - batchNum * batchCapacity);
    VEXA_CHECK(validExamples >= 1);
    return validExamples;
}

}  // namespace VexaImplementation
