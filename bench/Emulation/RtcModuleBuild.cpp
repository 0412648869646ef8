// Module builds for the emulation benchmarks; see RtcModuleBuild.h.
#include "RtcModuleBuild.h"

#include <nvJitLink.h>
#include <nvrtc.h>

#include <dlfcn.h>
#include <vector>

namespace RtcBenchmark {

// Opens the driver library on the first call and keeps the outcome, even a failed one, for the
// rest of the process; the library stays loaded so the stored pointers remain valid. A context is
// current per thread, so only the thread that makes the first call gets it set here.
const Driver &driver() {
    static const Driver d = [] {
        Driver result;
        void *library = ::dlopen(VEXA_CUDA_DRIVER_LIBRARY, RTLD_NOW);
        if (library == nullptr) return result;
        auto init = reinterpret_cast<CUresult (*)(unsigned)>(::dlsym(library, "cuInit"));
        auto retain = reinterpret_cast<CUresult (*)(CUcontext *, CUdevice)>(::dlsym(library, "cuDevicePrimaryCtxRetain"));
        auto setCurrent = reinterpret_cast<CUresult (*)(CUcontext)>(::dlsym(library, "cuCtxSetCurrent"));
        result.load = reinterpret_cast<decltype(result.load)>(::dlsym(library, "cuModuleLoadData"));
        result.unload = reinterpret_cast<decltype(result.unload)>(::dlsym(library, "cuModuleUnload"));
        result.getFunction = reinterpret_cast<decltype(result.getFunction)>(::dlsym(library, "cuModuleGetFunction"));
        result.launch = reinterpret_cast<decltype(result.launch)>(::dlsym(library, "cuLaunchKernel"));
        CUcontext primary = nullptr;
        // The chain stops at the first failure, so no entry point is called before all seven are
        // known to be found. The order matters: cuInit comes first, then the retain that fills
        // primary, then the call that makes it current.
        result.ready = init && retain && setCurrent && result.load && result.unload && result.getFunction &&
                       result.launch && init(0) == CUDA_SUCCESS &&
                       retain(&primary, 0) == CUDA_SUCCESS && setCurrent(primary) == CUDA_SUCCESS;
        return result;
    }();
    return d;
}

std::string buildModule(const std::string &source, CUmodule *kept) {
    nvrtcProgram program = nullptr;
    if (nvrtcCreateProgram(&program, source.c_str(), "fused.cu", 0, nullptr, nullptr) != NVRTC_SUCCESS) {
        return "nvrtcCreateProgram failed";
    }
    // -dlto makes NVRTC produce the LTO-IR read below. The architecture has to agree with
    // -arch=sm_89 at the link, and the count passed to the compile call with this array's length.
    const char *options[] = {"--gpu-architecture=compute_89", "-dlto", "--std=c++20", "-fmad=true"};
    const nvrtcResult compiled = nvrtcCompileProgram(program, 4, options);
    size_t size = 0;
    std::vector<char> ltoir;
    if (compiled == NVRTC_SUCCESS && nvrtcGetLTOIRSize(program, &size) == NVRTC_SUCCESS) {
        ltoir.resize(size);
        nvrtcGetLTOIR(program, ltoir.data());
    } else {
        // The log belongs to the program, so it is copied out before the program is destroyed.
        nvrtcGetProgramLogSize(program, &size);
        std::string log(size, '\0');
        nvrtcGetProgramLog(program, log.data());
        nvrtcDestroyProgram(&program);
        return "compilation failed: " + log;
    }
    nvrtcDestroyProgram(&program);

    nvJitLinkHandle linker = nullptr;
    const char *linkOptions[] = {"-arch=sm_89", "-lto", "-O3"};
    std::vector<char> cubin;
    if (nvJitLinkCreate(&linker, 3, linkOptions) != NVJITLINK_SUCCESS) return "nvJitLinkCreate failed";
    // A failure at any step leaves cubin empty, which is what reports the failed link once the
    // linker has been destroyed on either path.
    if (nvJitLinkAddData(linker, NVJITLINK_INPUT_LTOIR, ltoir.data(), ltoir.size(), "fused.ltoir") == NVJITLINK_SUCCESS &&
        nvJitLinkComplete(linker) == NVJITLINK_SUCCESS && nvJitLinkGetLinkedCubinSize(linker, &size) == NVJITLINK_SUCCESS) {
        cubin.resize(size);
        nvJitLinkGetLinkedCubin(linker, cubin.data());
    }
    nvJitLinkDestroy(&linker);
    if (cubin.empty()) return "link failed";

    CUmodule module = nullptr;
    // Needs driver().ready to have been checked by the caller, since load is null when the library
    // did not open.
    if (driver().load(&module, cubin.data()) != CUDA_SUCCESS) return "cuModuleLoadData failed";
    if (kept != nullptr)
        *kept = module;
    else
        driver().unload(module);
    return {};
}

}  // namespace RtcBenchmark
