// The emulated driver as the library reaches it: its entry points by name, error names and texts,
// contexts, and module loading with its failures.
#include "Emulation/Rtc/RtcTestSupport.h"
#include "RealNvrtc/RtcTestSources.h"

#include "Rtc/RtcImage.h"

#include <cstring>
#include <fstream>
#include <link.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using VexaTest::driver;

TEST(EmulatedDriver, ExportsTheVersionedGraphEntriesOnly) {
    // This has to stop the test: with a null handle dlsym searches the whole process, and the
    // lookups below would say nothing about this library.
    ASSERT_NE(driver().library, nullptr);
    // The names are looked up as strings, so the macros in cuda.h that turn a plain name into its
    // _v2 form do not apply. A caller that uses dlsym has to spell out the suffix itself.
    EXPECT_NE(::dlsym(driver().library, "cuGraphKernelNodeGetParams_v2"), nullptr);
    EXPECT_EQ(::dlsym(driver().library, "cuGraphKernelNodeGetParams"), nullptr);
    EXPECT_EQ(::dlsym(driver().library, "cuGraphExecKernelNodeSetParams"), nullptr);
}

struct ErrorCase {
    CUresult code;
    const char *name;
    const char *text;
};

TEST(EmulatedDriver, ErrorNamesAndTextsAreTheDrivers) {
    const ErrorCase cases[] = {
        {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
        {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
        {CUDA_ERROR_NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
        {CUDA_ERROR_INVALID_IMAGE, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
        {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
        {CUDA_ERROR_NO_BINARY_FOR_GPU, "CUDA_ERROR_NO_BINARY_FOR_GPU",
         "no kernel image is available for execution on the device"},
        {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
        {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
        {CUDA_ERROR_LAUNCH_FAILED, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
        {CUDA_ERROR_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
        {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", "unknown error"},
    };
    for (const ErrorCase &c : cases) {
        // Both pointers start as null, so an output the driver fails to set shows up as a mismatch
        // and not as text left from the previous case.
        const char *name = nullptr;
        const char *text = nullptr;
        EXPECT_EQ(driver().cuGetErrorName(c.code, &name), CUDA_SUCCESS);
        EXPECT_EQ(driver().cuGetErrorString(c.code, &text), CUDA_SUCCESS);
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(text, c.text);
    }
    // An unknown code within the enumeration's range of values (0 to 1023, as its largest enumerator
    // is 999): a cast outside that range would itself be undefined behaviour.
    const CUresult unknown = static_cast<CUresult>(555);
    // The outputs start with a text of their own because the driver is expected to overwrite them
    // with null, not just to return an error and leave them alone.
    const char *name = "untouched";
    const char *text = "untouched";
    EXPECT_EQ(driver().cuGetErrorName(unknown, &name), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(driver().cuGetErrorString(unknown, &text), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(text, nullptr);
}

TEST(EmulatedDriver, ContextsAreThePrimaryContextsAndPerThread) {
    const VexaTest::DriverEntryPoints &d = driver();
    ASSERT_EQ(d.cuInit(0), CUDA_SUCCESS);
    // The flags of cuInit must be 0.
    EXPECT_EQ(d.cuInit(1), CUDA_ERROR_INVALID_VALUE);
    CUdevice device = -1;
    EXPECT_EQ(d.cuDeviceGet(&device, 0), CUDA_SUCCESS);
    EXPECT_EQ(device, 0);
    EXPECT_EQ(d.cuDeviceGet(&device, 4096), CUDA_ERROR_INVALID_DEVICE);

    // The flow of the equation compiler, on a thread that starts without a context.
    std::thread([&d] {
        // Starts as a non-null value, so the null expected below must have been written by the
        // driver.
        CUcontext current = reinterpret_cast<CUcontext>(1);
        EXPECT_EQ(d.cuCtxGetCurrent(&current), CUDA_SUCCESS);
        EXPECT_EQ(current, nullptr);
        CUdevice currentDevice = -1;
        // Having no current context is no error for cuCtxGetCurrent, which reports null, but it is
        // one for cuCtxGetDevice, which has no device to name.
        EXPECT_EQ(d.cuCtxGetDevice(&currentDevice), CUDA_ERROR_INVALID_CONTEXT);
        CUcontext primary = nullptr;
        CUcontext again = nullptr;
        // A failed ASSERT in this lambda leaves the lambda only; the thread then ends and is
        // joined as usual.
        ASSERT_EQ(d.cuDevicePrimaryCtxRetain(&primary, 0), CUDA_SUCCESS);
        ASSERT_EQ(d.cuDevicePrimaryCtxRetain(&again, 0), CUDA_SUCCESS);
        EXPECT_EQ(primary, again) << "a device has one primary context";
        ASSERT_EQ(d.cuCtxSetCurrent(primary), CUDA_SUCCESS);
        EXPECT_EQ(d.cuCtxGetCurrent(&current), CUDA_SUCCESS);
        EXPECT_EQ(current, primary);
        EXPECT_EQ(d.cuCtxGetDevice(&currentDevice), CUDA_SUCCESS);
        EXPECT_EQ(currentDevice, 0);
        // The address of a local integer is a plausible pointer but no context. The driver must
        // recognise its own handles and refuse this one.
        int notAContext = 0;
        EXPECT_EQ(d.cuCtxSetCurrent(reinterpret_cast<CUcontext>(&notAContext)), CUDA_ERROR_INVALID_CONTEXT);
        // Setting null is allowed and detaches the thread from its context, so the device query
        // fails again as it did at the start.
        EXPECT_EQ(d.cuCtxSetCurrent(nullptr), CUDA_SUCCESS);
        EXPECT_EQ(d.cuCtxGetDevice(&currentDevice), CUDA_ERROR_INVALID_CONTEXT);
    }).join();
}

TEST(EmulatedDriver, LoadingNeedsACurrentContext) {
    ASSERT_EQ(driver().cuInit(0), CUDA_SUCCESS);
    // The image is valid and built before the thread starts, so the missing context is the one
    // thing that can make the load fail.
    const std::vector<char> image = VexaTest::buildModuleImage("extern \"C\" __global__ void k(int *a) { a[0] = 1; }");
    ASSERT_FALSE(image.empty());
    // The current context belongs to a thread. A new thread has none, even if an earlier test made
    // one current on this thread.
    std::thread([&image] {
        CUmodule module = nullptr;
        EXPECT_EQ(driver().cuModuleLoadData(&module, image.data()), CUDA_ERROR_INVALID_CONTEXT);
    }).join();
}

// Fixture: device 0's primary context is current, and a linked image of a two-entry program exists.
class EmulatedDriverModules : public ::testing::Test {
  protected:
    // Runs before each test, so each one gets its own image and a current context on its thread.
    // If the image is empty, the fatal failure here keeps the test body from running.
    void SetUp() override {
        VexaTest::makePrimaryContextCurrent();
        image_ = VexaTest::buildModuleImage(VexaTest::multipleEntriesSource().source);
        ASSERT_FALSE(image_.empty());
    }

    // Hands back the driver's result unchecked, since several tests expect the load to fail. It
    // needs the context that SetUp made current on the calling thread.
    CUresult load(const void *image, CUmodule &module) { return driver().cuModuleLoadData(&module, image); }

    std::vector<char> image_;
};

TEST_F(EmulatedDriverModules, LoadedModulesAnswerForTheirEntriesOnly) {
    CUmodule module = nullptr;
    ASSERT_EQ(load(image_.data(), module), CUDA_SUCCESS);
    CUfunction affine = nullptr;
    CUfunction fill = nullptr;
    CUfunction missing = nullptr;
    EXPECT_EQ(driver().cuModuleGetFunction(&affine, module, "affine"), CUDA_SUCCESS);
    EXPECT_EQ(driver().cuModuleGetFunction(&fill, module, "fill_index"), CUDA_SUCCESS);
    EXPECT_NE(affine, fill);
    // The lookup is by exact name: a different case or an empty name finds nothing, just like a
    // name that is no entry.
    for (const char *name : {"not_an_entry", "apply", "commented_out", "AFFINE", ""}) {
        EXPECT_EQ(driver().cuModuleGetFunction(&missing, module, name), CUDA_ERROR_NOT_FOUND) << name;
    }
    // A null name is a bad argument and not a failed search, so it has a different error code.
    EXPECT_EQ(driver().cuModuleGetFunction(&missing, module, nullptr), CUDA_ERROR_INVALID_VALUE);

    // A second load of the same image is a separate module.
    CUmodule second = nullptr;
    ASSERT_EQ(load(image_.data(), second), CUDA_SUCCESS);
    CUfunction secondAffine = nullptr;
    EXPECT_EQ(driver().cuModuleGetFunction(&secondAffine, second, "affine"), CUDA_SUCCESS);
    // Function handles belong to one load. That is why the second module can still be unloaded at
    // the end, after the first has gone.
    EXPECT_NE(secondAffine, affine);

    EXPECT_EQ(driver().cuModuleUnload(module), CUDA_SUCCESS);
    // Unloading took the handle by value, so the variable still holds the old one. Using it again
    // must give an error, for a second unload as well as for a lookup.
    EXPECT_EQ(driver().cuModuleUnload(module), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(driver().cuModuleGetFunction(&missing, module, "affine"), CUDA_ERROR_INVALID_HANDLE);
    int blocks = 0;
    EXPECT_EQ(driver().cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, affine, 128, 0), CUDA_ERROR_INVALID_HANDLE)
        << "a function of an unloaded module is no longer valid";
    EXPECT_EQ(driver().cuModuleUnload(second), CUDA_SUCCESS);
}

/// The names of the run-time modules in the loader's list of objects (what a debugger reads).
std::set<std::string> loadedModuleNames() {
    std::set<std::string> names;
    // dl_iterate_phdr takes a plain function pointer, so the lambda cannot capture anything and
    // receives the set through the void pointer.
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *into) {
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            // Calling rfind with position 0 tests for a prefix, as it cannot match further along.
            // Ordinary libraries, listed under other paths, are left out.
            if (name.rfind("/proc/", 0) == 0) static_cast<std::set<std::string> *>(into)->insert(name);
            // Zero continues the walk; another value would end it at this object.
            return 0;
        },
        &names);
    return names;
}

std::string descriptorTarget(const std::string &descriptor) {
    char target[256] = {};
    // readlink does not terminate the text, so the string is built from the returned length. A
    // descriptor that is not open gives an empty string, which the check after unloading counts as
    // the module's file being gone.
    const ssize_t length = ::readlink(("/proc/self/fd/" + descriptor).c_str(), target, sizeof(target) - 1);
    return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

// A debugger opens every object by its name in the loader's list: a module's name must lead any process
// to the module itself (never through "/proc/self", which in the debugger is the debugger), for as long as
// the module is loaded, and its file must not outlive the module.
TEST_F(EmulatedDriverModules, AModuleIsNamedByAPathToItselfFromAnyProcessWhileLoaded) {
    // Other run-time modules may be loaded already, so the new one is found by comparing the names
    // before and after the load.
    const std::set<std::string> before = loadedModuleNames();
    CUmodule module = nullptr;
    ASSERT_EQ(load(image_.data(), module), CUDA_SUCCESS);
    std::set<std::string> added;
    for (const std::string &name : loadedModuleNames())
        if (!before.count(name)) added.insert(name);
    ASSERT_EQ(added.size(), 1u);
    const std::string name = *added.begin();
    // In a process with the id 4242 the name has to start with "/proc/4242/fd/". The number after
    // the last slash is the descriptor that keeps the file open.
    EXPECT_EQ(name.rfind("/proc/" + std::to_string(::getpid()) + "/fd/", 0), 0u) << name;

    // Stays zero if the name cannot be opened, so the comparison below fails in that case too.
    char magic[4] = {};
    std::ifstream(name, std::ios::binary).read(magic, sizeof(magic));
    // The literal is split because E is a hexadecimal digit: in one piece it would be read as part
    // of the \x escape.
    EXPECT_EQ(std::string(magic, 4), "\x7f" "ELF") << name;
    const std::string descriptor = name.substr(name.rfind('/') + 1);
    EXPECT_NE(descriptorTarget(descriptor).find("vexa-rtc-module"), std::string::npos) << name;

    ASSERT_EQ(driver().cuModuleUnload(module), CUDA_SUCCESS);
    EXPECT_EQ(loadedModuleNames().count(name), 0u);
    // The descriptor number may already belong to something else, so the check is that it no
    // longer leads to the module, not that it is closed.
    EXPECT_EQ(descriptorTarget(descriptor).find("vexa-rtc-module"), std::string::npos)
        << "the module's file is closed with the module";
}

// cuModuleLoadData gets a pointer without a size, so the driver can learn the length from the
// image's own header only. The cases damage what it depends on to tell an image from other bytes.
TEST_F(EmulatedDriverModules, MalformedImagesAreInvalidImages) {
    // Each case is a buffer at least as large as an image header, so every read stays inside it.
    std::vector<std::pair<const char *, std::vector<char>>> cases;
    cases.emplace_back("zeros", std::vector<char>(256, 0));
    std::vector<char> elf(256, 0);
    std::memcpy(elf.data(), "\x7f" "ELF", 4);
    cases.emplace_back("elf", elf);
    std::vector<char> text(256, ' ');
    const char ptx[] = ".version 8.0\n.target sm_89\n.address_size 64\n";
    // The copy leaves out the terminating zero, so the PTX text runs on into the spaces.
    std::memcpy(text.data(), ptx, sizeof(ptx) - 1);
    cases.emplace_back("ptx", text);
    std::vector<char> corrupted = image_;
    // An exclusive or with a non-zero value is certain to change the byte. The start of the image
    // stays as it was, so the damage has to be found in the contents.
    corrupted[corrupted.size() / 2] ^= 0x5a;
    cases.emplace_back("corrupted", corrupted);
    std::vector<char> lying = image_;
    // The header will claim 64 bytes more than the image has. The buffer is doubled first, so that
    // a driver which believes the claim still reads memory that exists.
    lying.resize(image_.size() * 2, 0);
    uint64_t biggerSize = image_.size() + 64;
    std::memcpy(lying.data() + offsetof(VexaEmulation::RtcImageHeader, totalSize), &biggerSize, sizeof(biggerSize));
    cases.emplace_back("wrong size", lying);
    std::vector<char> version = image_;
    version[offsetof(VexaEmulation::RtcImageHeader, formatVersion)] = 7;
    cases.emplace_back("future format", version);
    // This image is intact, but it comes from the compile step alone; a module can be loaded after
    // linking only.
    const VexaTest::CompileResult unlinked =
        VexaTest::compileProgram(VexaTest::multipleEntriesSource().source, VexaTest::libraryCompileOptions());
    cases.emplace_back("unlinked LTO-IR", unlinked.ltoir);

    for (const auto &[label, bytes] : cases) {
        CUmodule module = reinterpret_cast<CUmodule>(1);
        EXPECT_EQ(load(bytes.data(), module), CUDA_ERROR_INVALID_IMAGE) << label;
    }
    CUmodule module = nullptr;
    // A null pointer is a bad argument, not a bad image, and is told apart by its code.
    EXPECT_EQ(load(nullptr, module), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(EmulatedDriverModules, ImagesForANewerGpuHaveNoBinaryForThisOne) {
    const VexaTest::CompileResult compiled =
        VexaTest::compileProgram(VexaTest::multipleEntriesSource().source, VexaTest::libraryCompileOptions());
    ASSERT_EQ(compiled.status, NVRTC_SUCCESS) << compiled.log;
    // The link step alone asks for sm_90; the compile options are the usual ones. The image is
    // well formed, so the refusal must name the architecture and not call the image invalid.
    const std::vector<char> newer = VexaTest::linkProgram(compiled.ltoir, "-arch=sm_90");
    CUmodule module = nullptr;
    EXPECT_EQ(load(newer.data(), module), CUDA_ERROR_NO_BINARY_FOR_GPU);
}

TEST_F(EmulatedDriverModules, LaunchArgumentsAreCheckedBeforeAnythingRuns) {
    CUmodule module = nullptr;
    ASSERT_EQ(load(image_.data(), module), CUDA_SUCCESS);
    CUfunction fill = nullptr;
    ASSERT_EQ(driver().cuModuleGetFunction(&fill, module, "fill_index"), CUDA_SUCCESS);
    int out[4] = {};
    int *outPointer = out;
    char tag = 1;
    unsigned n = 4;
    // Each element points to the storage of an argument. For the first argument, itself a pointer,
    // that is the address of outPointer and not out.
    void *params[] = {&outPointer, &tag, &n};
    // The list holds just its end marker. Passing it together with params is already a conflict,
    // even though it adds no argument.
    void *extra[] = {CU_LAUNCH_PARAM_END};

    EXPECT_EQ(driver().cuLaunchKernel(nullptr, 1, 1, 1, 4, 1, 1, 0, nullptr, params, nullptr), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(driver().cuLaunchKernel(fill, 1, 1, 1, 4, 1, 1, 0, nullptr, nullptr, nullptr), CUDA_ERROR_INVALID_VALUE)
        << "a kernel with parameters needs them";
    EXPECT_EQ(driver().cuLaunchKernel(fill, 1, 1, 1, 4, 1, 1, 0, nullptr, params, extra), CUDA_ERROR_INVALID_VALUE)
        << "parameters come either as an array or as a packed buffer";

    // The last argument, 2, is the value of the attribute, outside the 0 or 1 it may take.
    VexaTest::DeviceUpdatableLaunch launch(4, nullptr, 2);
    EXPECT_EQ(driver().cuLaunchKernelEx(&launch.config, fill, params, nullptr), CUDA_ERROR_INVALID_VALUE)
        << "the device-updatable attribute takes 0 or 1";
    // A real attribute that the emulation does not offer is answered with "not supported", which
    // keeps it apart from a wrong value.
    launch.attribute.id = CU_LAUNCH_ATTRIBUTE_PRIORITY;
    EXPECT_EQ(driver().cuLaunchKernelEx(&launch.config, fill, params, nullptr), CUDA_ERROR_NOT_SUPPORTED);
    // The rest of the configuration is left as it was, so the refusal is due to the missing
    // attribute array.
    launch.config.attrs = nullptr;
    EXPECT_EQ(driver().cuLaunchKernelEx(&launch.config, fill, params, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(driver().cuLaunchKernelEx(nullptr, fill, params, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(driver().cuModuleUnload(module), CUDA_SUCCESS);
}

}  // namespace
