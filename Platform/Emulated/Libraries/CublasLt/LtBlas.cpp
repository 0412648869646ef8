// Opening OpenBLAS for the emulated cuBLASLt.
#include "Libraries/CublasLt/LtBlas.h"

#include <dlfcn.h>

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

// Note [One product at a time through OpenBLAS]
// The emulated GPU runs the work of many streams at once, and the products of a small network are
// small (a batch of 32 through a layer of 128 is a few million multiply-adds). Handed to the whole
// OpenBLAS team, such a product costs more in the team's hand-off and spinning than it saves, and on a
// busy machine its closing barrier waits for whichever thread is not scheduled: training the example
// network took ten times as long as on one thread. The team size is one global setting of the
// library, so products take turns: a small one runs alone on one thread, a large one on the team.
// OpenBLAS serialises concurrent threaded calls itself, so the turns cost the large products nothing.
namespace {
std::mutex &ltBlasCallMutex() {
    static std::mutex *mutex = new std::mutex;  // leaked like the library: products may outlive statics
    return *mutex;
}
}  // namespace

LtBlasCall::LtBlasCall(double multiplyAdds) {
    ltBlasCallMutex().lock();
    const LtBlas *blas = ltBlas();
    if (blas == nullptr || blas->setNumThreads == nullptr || multiplyAdds >= kSmallestSharedProduct)
        return;
    restoreThreads = blas->getNumThreads();
    if (restoreThreads > 1)
        blas->setNumThreads(1);
    else
        restoreThreads = 0;
}

LtBlasCall::~LtBlasCall() {
    if (restoreThreads > 0)
        ltBlas()->setNumThreads(restoreThreads);
    ltBlasCallMutex().unlock();
}

}  // namespace VexaEmulation
