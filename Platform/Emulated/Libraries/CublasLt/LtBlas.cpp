// Opening OpenBLAS for the emulated cuBLASLt, and running its products on it.
#include "Libraries/CublasLt/LtBlas.h"

#include "Kernel/KernelWorkerPool.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace VexaEmulation {

const LtBlas *ltBlas() {
    // Leaked on purpose: products may run while other libraries' static destructors do.
    static const LtBlas *blas = []() -> const LtBlas * {
        void *library = dlopen(VEXA_EMULATION_OPENBLAS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "Vexa emulation: cannot open OpenBLAS (%s): %s\n", VEXA_EMULATION_OPENBLAS_LIBRARY,
                         dlerror());
            return nullptr;
        }
        auto *functions = new LtBlas;
        functions->sgemm = reinterpret_cast<decltype(&cblas_sgemm)>(dlsym(library, "cblas_sgemm"));
        functions->dgemm = reinterpret_cast<decltype(&cblas_dgemm)>(dlsym(library, "cblas_dgemm"));
        if (functions->sgemm == nullptr || functions->dgemm == nullptr) {
            std::fprintf(stderr, "Vexa emulation: %s lacks cblas_sgemm or cblas_dgemm\n", VEXA_EMULATION_OPENBLAS_LIBRARY);
            return nullptr;
        }
        functions->setNumThreads = reinterpret_cast<void (*)(int)>(dlsym(library, "openblas_set_num_threads"));
        functions->getNumThreads = reinterpret_cast<int (*)()>(dlsym(library, "openblas_get_num_threads"));
        if (functions->setNumThreads == nullptr || functions->getNumThreads == nullptr)
            functions->setNumThreads = nullptr, functions->getNumThreads = nullptr;
        return functions;
    }();
    return blas;
}

// Note [Products in row blocks on the kernel workers]
// The emulated GPU runs the work of many streams at once on the kernel workers, and OpenBLAS's own
// team of threads competed with them: the team's threads spin between products, and on a busy
// machine the team's closing barrier waits for whichever of its threads is not scheduled. Training
// the example network on the team took ten times as long as on one thread, and at batch 4096 the
// step's two large products (4096 x 128 x 784 and its weight gradient) took 14-32 ms each on the team
// where the step's five products take 16 ms back to back on one thread (7 cores to the process, a
// load of 10-20 on the machine's 15). So OpenBLAS always runs on one thread, and a large product is
// cut along its result's outer dimension into blocks, each its own call, that the kernel workers take
// as they come free: a worker that is not scheduled delays only its own block. An element of the
// result is then the same dot product, summed in the same order, as in one call over the whole
// result, as long as the blocks start at multiples of the kernel's unrolling along that dimension:
// with the kernels OpenBLAS picks here, blocks of 12, 24, 48, 96 and 192 rows gave the bits of one
// call and blocks of 4, 8 and 16 rows did not, so blocks are whole multiples of 48 (a multiple of 4,
// 6, 8, 16 and 24 too, unrollings other kernels may use). A cut product thus has the bits of one call on
// one thread whatever the number of cores, where the team's bits followed its size. The team size is
// one setting of the whole library, so products take turns, each holding it at one thread; the blocks
// of one product run side by side.
namespace {
std::mutex &ltBlasCallMutex() {
    static std::mutex *mutex = new std::mutex;  // leaked like the library: products may outlive statics
    return *mutex;
}

/// Holds OpenBLAS at one thread while it lives, one product at a time.
class OneBlasThread {
   public:
    OneBlasThread() : lock(ltBlasCallMutex()) {
        const LtBlas *blas = ltBlas();
        if (blas == nullptr || blas->setNumThreads == nullptr) return;
        restoreThreads = blas->getNumThreads();
        if (restoreThreads > 1)
            blas->setNumThreads(1);
        else
            restoreThreads = 0;
    }
    ~OneBlasThread() {
        if (restoreThreads > 0) ltBlas()->setNumThreads(restoreThreads);
    }
    OneBlasThread(const OneBlasThread &) = delete;
    OneBlasThread &operator=(const OneBlasThread &) = delete;

   private:
    std::lock_guard<std::mutex> lock;
    int restoreThreads = 0;
};
}  // namespace

void runLtProduct(double multiplyAdds, int64_t outer, const std::function<void(int64_t first, int64_t count)> &part) {
    const OneBlasThread oneThread;
    // Every call packs the other operand again: in blocks of 48 rows the calls took 7-12% longer than
    // one call over the whole result, in blocks of 192 rows 1-2%. So blocks grow by whole multiples
    // of kOuterBlock to keep some kMostBlocks of them, enough to share among the workers.
    const int64_t blockRows = kOuterBlock * std::max<int64_t>(1, outer / (kOuterBlock * kMostBlocks));
    const int64_t blocks = outer / blockRows;  // the last block also takes the rest
    if (multiplyAdds < kSmallestSplitProduct || blocks < 2) {
        part(0, outer);
        return;
    }
    KernelWorkerPool::instance().runHostLoop(blocks, 1, [&](int64_t firstBlock, int64_t endBlock) {
        const int64_t first = firstBlock * blockRows;
        const int64_t end = endBlock == blocks ? outer : endBlock * blockRows;
        part(first, end - first);
    });
}

}  // namespace VexaEmulation
