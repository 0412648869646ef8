// Opening OpenBLAS for the emulated cuBLASLt.
#include "Libraries/CublasLt/LtBlas.h"

#include <dlfcn.h>

#include <cstdio>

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
        return functions;
    }();
    return blas;
}

}  // namespace VexaEmulation
