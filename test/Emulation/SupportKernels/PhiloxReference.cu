// The toolkit generator's words, computed by one device thread; see PhiloxReference.h.
#include "PhiloxReference.h"

#include "Support/DeviceBuffer.h"

#include <VexaPlatform/KernelLaunch.h>

#include <curand_kernel.h>

namespace {

__global__ void referencePhiloxWords(uint64_t seed, uint64_t sequence, uint64_t groups, uint4 *words) {
    for (uint64_t g = 0; g < groups; ++g) {
        curandStatePhilox4_32_10_t state;
        curand_init(seed, sequence, 4 * g, &state);
        words[g] = curand4(&state);
    }
}

}  // namespace

std::vector<uint4> philoxReferenceWords(uint64_t seed, uint64_t sequence, uint64_t groups,
                                        VexaImplementation::Stream stream) {
    VexaTest::DeviceBuffer<uint4> words(groups);
    vexaLaunch(referencePhiloxWords, dim3(1), dim3(1), 0, stream.getStream(), seed, sequence, groups, words.get());
    return words.read();
}
