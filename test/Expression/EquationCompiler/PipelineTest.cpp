// The run-time compilation pipeline: source to LTO-IR to cubin to a loaded kernel, its options and
// header folders, its failure texts, module loading and the occupancy grid.
#include "CompiledEquationTestSupport.h"
#include "RealNvrtc/RtcTestSources.h"

#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets an environment variable for one scope.
class ScopedEnvironment {
   public:
    // The old value is copied into a string before setenv runs, because the pointer getenv
    // returned may no longer be valid once the variable is overwritten.
    ScopedEnvironment(const char *name, const char *value) : name(name) {
        if (const char *old = std::getenv(name); old != nullptr)
            previous = old;
        ::setenv(name, value, 1);
    }
    // Restores the exact earlier state: a variable that was unset is removed again, not left
    // empty. Objects nested on the same variable unwind in reverse order, so the outermost one
    // puts back the value from before the test.
    ~ScopedEnvironment() {
        if (previous.has_value())
            ::setenv(name, previous->c_str(), 1);
        else
            ::unsetenv(name);
    }

   private:
    // Just the pointer is stored, so the name has to outlive the object; the tests here pass
    // string literals.
    const char *name;
    // Empty when the variable was unset, which is a different state from a variable set to an
    // empty string.
    std::optional<std::string> previous;
};

TEST(CompiledEquationPipeline, HandWrittenTwoInputKernelComputesItsOutputs) {
    const EquationSignature signature = VexaTest::signatureOf(0);
    // A module is loaded into the context that is current on the calling thread, so the context of
    // device 0 has to be in place before loadCubin.
    ensureCudaContextCurrent(0);
    const std::string source = VexaTest::fusedTwoInputSource().source;
    // The counter is shared by the whole process and other tests raise it, so the test compares
    // against this baseline and not against a fixed number.
    const uint64_t buildsBefore = EquationCompiler::compiledEquationBuildCountForTests();
    const std::vector<char> ltoir = EquationCompiler::compileToLtoIr(source, "fused_kernel", signature);
    const std::vector<char> cubin = EquationCompiler::linkToCubin(ltoir, signature);
    const EquationCacheKey key{"two-input", signature, true};
    // The type lists follow the kernel's parameter order: the second input is FP16, which is why b
    // is filled with 16-bit patterns below, while both outputs are FP32.
    const std::shared_ptr<CompiledEquation> compiled = EquationCompiler::loadCubin(
        key, cubin, "fused_kernel", {NamedInput::Kind::TENSOR, NamedInput::Kind::TENSOR}, {DataType::FP32, DataType::FP16},
        {DataType::FP32, DataType::FP32}, 0);
    EXPECT_EQ(EquationCompiler::compiledEquationBuildCountForTests(), buildsBefore + 1);
    ASSERT_NE(compiled->module, nullptr);
    ASSERT_NE(compiled->kernel, nullptr);
    EXPECT_EQ(compiled->kernelName, "fused_kernel");
    EXPECT_EQ(compiled->key.canonicalText, "two-input");
    EXPECT_EQ(compiled->inputDTypes, (std::vector<DataType>{DataType::FP32, DataType::FP16}));
    EXPECT_EQ(compiled->launchKind, 0);
    EXPECT_TRUE(compiled->tiledUInt32Indexing);
    // Loading leaves the grid at zero; filling it in is a separate step,
    // stampDeviceRuntimeExtentOccupancyGrid, which has its own test below.
    EXPECT_EQ(compiled->occupancyGridBlocks, 0u);

    // 300 elements: two blocks, the second one partly outside the range.
    const uint32_t numel = 300;
    std::vector<float> a(numel);
    std::vector<uint16_t> b(numel);
    for (uint32_t i = 0; i < numel; ++i) {
        // Multiples of 0.25 from -20 to 54.75 are exact in FP32.
        a[i] = static_cast<float>(i) * 0.25f - 20.0f;
        // The whole numbers -3 to 3 are exact in half precision, so the inputs bring no rounding
        // error of their own into the comparison.
        b[i] = VexaTest::halfBits(static_cast<float>(i % 7) - 3.0f);
    }
    VexaTest::DeviceBuffer in0(0, a), in1(0, b);
    // One element longer than the range given to the kernel. Index 300 must still hold -7
    // afterwards, which shows that the partly filled second block stops at the element count.
    std::vector<float> guard(numel + 1, -7.0f);
    VexaTest::DeviceBuffer out0(0, guard), out1(0, guard);
    // The launch takes the address of each argument value, so the pointers need named variables
    // that stay alive until the call returns.
    void *p0 = in0.pointer, *p1 = in1.pointer, *q0 = out0.pointer, *q1 = out1.pointer;
    uint32_t count = numel;
    // The arguments go inputs first, then outputs, then the element count. The assertion stops the
    // test on a failed launch, since the outputs would then still hold the fill value.
    ASSERT_EQ(VexaTest::launchAndWait(0, compiled->kernel, {&p0, &p1, &q0, &q1, &count}, numel), CUDA_SUCCESS);
    const std::vector<float> product = out0.read<float>();
    const std::vector<float> difference = out1.read<float>();
    for (uint32_t i = 0; i < numel; ++i) {
        // The expected values are worked out in double precision from the index. For i = 9, x is
        // -17.75 and y is 2 - 3 = -1, so the product output is 17.75 + 0.5 = 18.25 and the
        // difference is -16.75.
        const double x = a[i], y = static_cast<double>(i % 7) - 3.0;
        EXPECT_NEAR(product[i], x * y + 0.5, 1e-4) << i;
        EXPECT_NEAR(difference[i], x - y, 1e-5) << i;
    }
    EXPECT_EQ(product[numel], -7.0f) << "the guard element after the output was written";
    EXPECT_EQ(difference[numel], -7.0f);
}

TEST(CompiledEquationPipeline, CompileOptionsFollowTheTargetAndTheToolkitHeaders) {
    EquationSignature signature = VexaTest::signatureOf(0);
    // The capability is fixed at 8.9 so that the expected options do not depend on the device
    // installed in the test machine.
    signature.computeCapabilityMajor = 8;
    signature.computeCapabilityMinor = 9;
    // The same options the installed NVRTC compiles with in test/RealNvrtc.
    const std::vector<std::string> folders = EquationCompiler::getCudaIncludeDirs();
    EXPECT_EQ(EquationCompiler::nvrtcCompileOptions(signature), VexaTest::equationCompilerNvrtcOptions(folders, false));
    // Nothing else in the signature changes between the two comparisons, so a mismatch here can be
    // traced to the fast-math setting.
    signature.useFastMath = true;
    EXPECT_EQ(EquationCompiler::nvrtcCompileOptions(signature), VexaTest::equationCompilerNvrtcOptions(folders, true));
    // This must be an assertion that ends the test, because the next line indexes the second
    // folder.
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[1], folders[0] + "/cccl") << "the toolkit's include folder and its CCCL folder";
    // The toolkit folder holds the headers generated kernels include.
    EXPECT_TRUE(std::filesystem::exists(EquationCompiler::getCudaIncludeDir() + "/cuda_fp16.h"));
}

TEST(CompiledEquationPipeline, IncludeFoldersComeFromTheToolkitOrItsSettings) {
    // Taken before any override below; the later checks use its first entry as the include folder
    // and its second as the CCCL folder.
    const std::vector<std::string> configured = EquationCompiler::getCudaIncludeDirs();
    ASSERT_EQ(configured.size(), 2u);
    {
        // Equal to the CCCL default, or to the include folder: no repeated entry.
        ScopedEnvironment cccl("VEXA_CUDA_CCCL_INCLUDE_DIR", configured[1].c_str());
        EXPECT_EQ(EquationCompiler::getCudaIncludeDirs(), configured);
        // The CCCL override is still in force here, so both variables name the same folder and the
        // list shrinks from two entries to one.
        ScopedEnvironment include("VEXA_CUDA_INCLUDE_DIR", configured[1].c_str());
        EXPECT_EQ(EquationCompiler::getCudaIncludeDirs(), (std::vector<std::string>{configured[1]}));
    }
    {
        // A variable that is set but empty counts as not set, so the lookup falls back to the
        // default folder.
        ScopedEnvironment empty("VEXA_CUDA_INCLUDE_DIR", "");
        EXPECT_EQ(EquationCompiler::getCudaIncludeDir(), configured[0]);
    }
    {
        ScopedEnvironment missing("VEXA_CUDA_INCLUDE_DIR", "/nonexistent/vexa-include");
        // Listing the folders does not check that they exist; the path comes back as given, and it
        // is the building of the options that rejects it.
        EXPECT_EQ(EquationCompiler::getCudaIncludeDirs().front(), "/nonexistent/vexa-include");
        EXPECT_EQ(thrownText([] { EquationCompiler::nvrtcCompileOptions(VexaTest::signatureOf(0)); }),
                  "Run-time compilation header folder /nonexistent/vexa-include does not exist or is not a folder.");
    }
}

TEST(CompiledEquationPipeline, HeaderFolderOthersCanWriteIsRefused) {
    // mkdtemp replaces the six X characters in place, so the path must be a writable string, and
    // afterwards it holds the real folder name.
    std::string folder = (std::filesystem::temp_directory_path() / "vexa-headers-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    // mkdtemp creates the folder for its owner alone. chmod then sets the exact mode, which mkdir
    // could not promise because the umask would mask its bits.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    {
        ScopedEnvironment planted("VEXA_CUDA_INCLUDE_DIR", folder.c_str());
        EXPECT_EQ(thrownText([] { EquationCompiler::nvrtcCompileOptions(VexaTest::signatureOf(0)); }),
                  "Run-time compilation header folder " + folder +
                      " can be written by other users; refusing to compile with it.");
        // A private folder inside a world-writable one without the sticky bit can be replaced too.
        const std::string inner = folder + "/include";
        // The inner folder's own mode would be accepted, so the refusal that follows can come just
        // from its parent.
        ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
        ScopedEnvironment nested("VEXA_CUDA_INCLUDE_DIR", inner.c_str());
        EXPECT_THAT(thrownText([] { EquationCompiler::nvrtcCompileOptions(VexaTest::signatureOf(0)); }),
                    HasSubstr("can be written by other users"));
        // Closing the parent is the one change between the refusal and the acceptance, which ties
        // the refusal to the parent's mode.
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        EXPECT_NO_THROW(EquationCompiler::nvrtcCompileOptions(VexaTest::signatureOf(0)));
    }
    // Runs after the scope has restored the variable, so the setting no longer points at the
    // folder being deleted.
    std::filesystem::remove_all(folder);
}

TEST(CompiledEquationPipeline, CompileErrorCarriesTheCompilerLog) {
    const std::string text = thrownText([] {
        // The source is well formed apart from one undeclared identifier, so that name has to show
        // up in the compiler log that the exception carries.
        EquationCompiler::compileToLtoIr("extern \"C\" __global__ void fused_kernel(float *a) { a[0] = undefined_value; }",
                                         "fused_kernel", VexaTest::signatureOf(0));
    });
    EXPECT_THAT(text, HasSubstr("RuntimeCompilation.cpp:"));
    // The expected text ends in a line break because the compiler's log starts on the line after
    // the failed call.
    EXPECT_THAT(text, HasSubstr(": nvrtcCompileProgram(prog, (int)opts.size(), opts.data()) failed with "
                                "NVRTC_ERROR_COMPILATION (6)\n"));
    EXPECT_THAT(text, HasSubstr("undefined_value"));
    // The source exists just in memory; this is the file name under which the compiler's messages
    // refer to it.
    EXPECT_THAT(text, HasSubstr("fused.cu"));
}

TEST(CompiledEquationPipeline, LinkAndLoadFailuresNameTheirCall) {
    const EquationSignature signature = VexaTest::signatureOf(0);
    // Sixty-four letters are not LTO-IR, so the linker already rejects them when the data is
    // added. The numeric code at the end is left out of the comparison.
    EXPECT_THAT(thrownText([&] { EquationCompiler::linkToCubin(std::vector<char>(64, 'x'), signature); }),
                HasSubstr(": nvJitLinkAddData(handle, NVJITLINK_INPUT_LTOIR, (void*)ltoir.data(), ltoir.size(), "
                          "\"fused.ltoir\") failed with nvJitLink error code "));

    ensureCudaContextCurrent(0);
    const std::vector<char> cubin = EquationCompiler::linkToCubin(
        EquationCompiler::compileToLtoIr(VexaTest::fusedTwoInputSource().source, "fused_kernel", signature), signature);
    // Read after the compile and link steps, so the difference measured below comes from the load
    // attempt alone.
    const uint64_t buildsBefore = EquationCompiler::compiledEquationBuildCountForTests();
    const std::string missing = thrownText([&] {
        // The cubin itself is valid, so the module loads and the failure comes one step later,
        // when the kernel is looked up by name.
        EquationCompiler::loadCubin(EquationCacheKey{}, cubin, "no_such_kernel", {}, {}, {}, 0);
    });
    EXPECT_THAT(missing, HasSubstr(": cuModuleGetFunction(&fn, module, kernel_name.c_str()) failed with "
                                   "CUDA_ERROR_NOT_FOUND: "));
    EXPECT_EQ(EquationCompiler::compiledEquationBuildCountForTests(), buildsBefore + 1)
        << "a failed load still counts as a build";
    EXPECT_THAT(thrownText([&] {
                    // Here the module load itself fails, before the lookup by name is reached, so
                    // the correct kernel name makes no difference.
                    EquationCompiler::loadCubin(EquationCacheKey{}, std::vector<char>(64, 'x'), "fused_kernel", {}, {},
                                                {}, 0);
                }),
                HasSubstr(": cuModuleLoadData(&module, cubin.data()) failed with "));
}

TEST(CompiledEquationPipeline, OccupancyGridIsStampedOnlyForDeviceExtentsOfFlatKernels) {
    const EquationSignature signature = VexaTest::signatureOf(0);
    ensureCudaContextCurrent(0);
    const std::vector<char> cubin = EquationCompiler::linkToCubin(
        EquationCompiler::compileToLtoIr(VexaTest::fusedTwoInputSource().source, "fused_kernel", signature), signature);
    const std::shared_ptr<CompiledEquation> compiled =
        EquationCompiler::loadCubin(EquationCacheKey{}, cubin, "fused_kernel", {}, {}, {}, 0);

    // The function updates the object in place. The calls below change one condition at a time on
    // the same object, so their order matters.
    stampDeviceRuntimeExtentOccupancyGrid(*compiled);
    EXPECT_EQ(compiled->occupancyGridBlocks, 0u) << "no device extent";
    compiled->deviceRuntimeExtent = true;
    // The device extent flag stays set from the line above, so the launch kind alone keeps the
    // grid at zero.
    compiled->launchKind = 3;
    stampDeviceRuntimeExtentOccupancyGrid(*compiled);
    EXPECT_EQ(compiled->occupancyGridBlocks, 0u) << "tiled transposes are not occupancy-limited";
    compiled->launchKind = 0;
    stampDeviceRuntimeExtentOccupancyGrid(*compiled);
    int blocksPerMultiprocessor = 0;
    // Asks the driver for the same limit, with blocks of 256 threads and no dynamic shared memory.
    // If 16 blocks fit on a multiprocessor and the device had 100 of them, the grid would be 1600
    // blocks.
    ASSERT_EQ(CudaDriverApi::instance().cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocksPerMultiprocessor,
                                                                                     compiled->kernel, 256, 0),
              CUDA_SUCCESS);
    cudaDeviceProp properties{};
    ASSERT_EQ(cudaGetDeviceProperties(&properties, 0), cudaSuccess);
    EXPECT_EQ(compiled->occupancyGridBlocks,
              static_cast<uint32_t>(blocksPerMultiprocessor * properties.multiProcessorCount));

    CompiledEquation withoutKernel;
    // The flag has to be set, because without a device extent the function returns early, as the
    // first call in this test shows, and never reaches the kernel check.
    withoutKernel.deviceRuntimeExtent = true;
    EXPECT_EQ(thrownText([&] { stampDeviceRuntimeExtentOccupancyGrid(withoutKernel); }),
              "Cannot stamp ragged fused occupancy grid without a loaded CUDA kernel.");
}

TEST(CompiledEquationPipeline, ContextOfTheRequestedDeviceBecomesCurrent) {
    const CudaDriverApi &driver = CudaDriverApi::instance();
    // Covers a switch to device 1, a switch back, and a repeated request for the device that is
    // already current. The test needs two devices.
    for (int device : {1, 0, 0}) {
        ensureCudaContextCurrent(device);
        // No device has the handle -1, so a query that left the variable untouched would fail the
        // comparison.
        CUdevice current = -1;
        ASSERT_EQ(driver.cuCtxGetDevice(&current), CUDA_SUCCESS);
        EXPECT_EQ(current, device);
    }
    // Assumes fewer than 100 devices; the ordinal is turned down at the device lookup, before any
    // context is involved.
    EXPECT_THAT(thrownText([] { ensureCudaContextCurrent(99); }),
                HasSubstr(": cuDeviceGet(&device, device_num) failed with CUDA_ERROR_INVALID_DEVICE: "));
}

}  // namespace
