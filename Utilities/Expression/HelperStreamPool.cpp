#include "Utilities/Expression/HelperStreamPool.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"

namespace VexaImplementation {

HelperStreamPool &HelperStreamPool::instance() {
    static HelperStreamPool pool;
    return pool;
}

void HelperStreamPool::ensureInitialized() {
    // A failed build (for example a stream that cannot be created) leaves the flag unset, so the next
    // call tries again instead of using a half-built pool.
    std::call_once(initialized_, [this] {
        std::vector<std::unique_ptr<PerGpu>> pools;
        const uint32_t numGpus = MachineEvaluator::instance().getNumGpus();
        for (uint32_t gpu = 0; gpu < numGpus; ++gpu) {
            auto pool = std::make_unique<PerGpu>();
            for (Stream &stream : pool->streams) {
                stream = Stream(static_cast<int32_t>(gpu));
                stream.informIsStatic();
            }
            pools.push_back(std::move(pool));
        }
        per_gpu_ = std::move(pools);
    });
}

Stream &HelperStreamPool::getNextHelperStream(uint32_t gpu_num) {
    HelperStreamPool &pool = instance();
    pool.ensureInitialized();
    auto &per_gpu_ = pool.per_gpu_;
    VEXA_CHECK(gpu_num < per_gpu_.size());
    PerGpu &gpu = *per_gpu_[gpu_num];
    const uint32_t turn = gpu.next.fetch_add(1, std::memory_order_relaxed);
    return gpu.streams[turn % kStreamsPerGpu];
}

}  // namespace VexaImplementation
