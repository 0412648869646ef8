// The in-memory files of run-time modules; see Note [Run-time module files] in RtcModuleFile.h.
#include "Rtc/RtcModuleFile.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

namespace VexaEmulation {

namespace {

/// Whether the loader still has the object named `path`: a no-load open finds it by its name.
bool stillLoaded(const std::string &path) {
    void *library = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) {
        ::dlerror();  // the miss is the answer, not an error for this thread's next dlerror()
        return false;
    }
    ::dlclose(library);
    return true;
}

}  // namespace

std::unique_ptr<RtcModuleFile> RtcModuleFile::write(const std::vector<char> &object) {
    static std::atomic<uint64_t> loadSequence{0};
    const int descriptor = ::memfd_create("vexa-rtc-module", MFD_CLOEXEC);
    if (descriptor < 0) return nullptr;
    size_t written = 0;
    while (written < object.size()) {
        const ssize_t count = ::write(descriptor, object.data() + written, object.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            ::close(descriptor);
            return nullptr;
        }
        written += static_cast<size_t>(count);
    }
    const uint64_t sequence = loadSequence.fetch_add(1, std::memory_order_relaxed);
    std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/";
    for (int bit = 0; bit < 64; ++bit) path += ((sequence >> bit) & 1u) != 0 ? "./" : "/";
    path += std::to_string(descriptor);
    return std::unique_ptr<RtcModuleFile>(new RtcModuleFile(descriptor, std::move(path)));
}

RtcModuleFile::~RtcModuleFile() {
    // A file whose object the loader still holds stays open for the rest of the process.
    if (!stillLoaded(path_)) ::close(descriptor_);
}

}  // namespace VexaEmulation
