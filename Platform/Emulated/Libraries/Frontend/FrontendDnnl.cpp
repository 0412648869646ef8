// Opening oneDNN for the emulated graph library.
#include "Libraries/Frontend/FrontendDnnl.h"

#include <dlfcn.h>

#include <cstdio>

namespace VexaEmulation {

const FrontendDnnl *frontendDnnl() {
    // Leaked on purpose: convolutions may run while other libraries' static destructors do.
    static const FrontendDnnl *dnnl = []() -> const FrontendDnnl * {
        void *library = dlopen(VEXA_EMULATION_DNNL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "Vexa emulation: cannot open oneDNN (%s): %s\n", VEXA_EMULATION_DNNL_LIBRARY, dlerror());
            return nullptr;
        }
        auto *functions = new FrontendDnnl;
        functions->sgemm = reinterpret_cast<decltype(&dnnl_sgemm)>(dlsym(library, "dnnl_sgemm"));
        if (functions->sgemm == nullptr) {
            std::fprintf(stderr, "Vexa emulation: %s lacks dnnl_sgemm\n", VEXA_EMULATION_DNNL_LIBRARY);
            return nullptr;
        }
        return functions;
    }();
    return dnnl;
}

}  // namespace VexaEmulation
