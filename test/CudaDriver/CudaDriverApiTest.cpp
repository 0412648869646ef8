// The driver table: loading and resolving its entries, the failure of an incomplete driver (and a
// complete retry), and the driver's failure text.
#include "Utilities/CudaDriver/CudaDriverApi.h"
#include "Utilities/CudaDriver/CudaDriverStatus.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <stdexcept>

using VexaImplementation::CudaDriverApi;
using VexaTest::thrownText;

namespace {

TEST(CudaDriverApi, InstanceResolvesEveryEntryOnce) {
    const CudaDriverApi &api = CudaDriverApi::instance();
    EXPECT_EQ(&api, &CudaDriverApi::instance());
    EXPECT_NE(api.libraryHandle, nullptr);
    // The entries have different function types, so they are cast to plain pointers to be checked
    // in one loop.
    const void *entries[] = {
        reinterpret_cast<const void *>(api.cuInit),
        reinterpret_cast<const void *>(api.cuDeviceGet),
        reinterpret_cast<const void *>(api.cuCtxGetCurrent),
        reinterpret_cast<const void *>(api.cuCtxSetCurrent),
        reinterpret_cast<const void *>(api.cuCtxGetDevice),
        reinterpret_cast<const void *>(api.cuDevicePrimaryCtxRetain),
        reinterpret_cast<const void *>(api.cuModuleLoadData),
        reinterpret_cast<const void *>(api.cuModuleGetFunction),
        reinterpret_cast<const void *>(api.cuModuleUnload),
        reinterpret_cast<const void *>(api.cuOccupancyMaxActiveBlocksPerMultiprocessor),
        reinterpret_cast<const void *>(api.cuLaunchKernel),
        reinterpret_cast<const void *>(api.cuLaunchKernelEx),
        reinterpret_cast<const void *>(api.graphKernelNodeGetParams),
        reinterpret_cast<const void *>(api.graphExecKernelNodeSetParams),
        reinterpret_cast<const void *>(api.cuGetErrorName),
        reinterpret_cast<const void *>(api.cuGetErrorString),
    };
    for (const void *entry : entries)
        EXPECT_NE(entry, nullptr);
    // Calling one entry shows that the resolved address works and is not merely non-null. Zero is
    // the only flags value `cuInit` accepts, and repeating the call is harmless.
    EXPECT_EQ(api.cuInit(0), CUDA_SUCCESS);
}

TEST(CudaDriverApi, MissingLibraryNamesTheFileAndTheLoaderText) {
    // The constructor itself throws when the library cannot be opened. The text starts with the
    // table's own message and goes on with the reason from the system loader, which names the file
    // a second time.
    const std::string text = thrownText([] { CudaDriverApi api("libvexa-no-such-driver.so.1"); });
    EXPECT_TRUE(VexaTest::startsWith(text, "CUDA driver library libvexa-no-such-driver.so.1 is not available: ")) << text;
    EXPECT_TRUE(VexaTest::contains(text, "libvexa-no-such-driver.so.1: cannot open shared object file")) << text;
}

// One missing symbol makes the constructor throw, so no caller gets a table with an empty entry.
// The second attempt must report the same symbol, which shows that the first left nothing behind
// that changes the outcome.
TEST(CudaDriverApi, AMissingEntryFailsTheWholeTableAndEveryRetryStartsOver) {
    // Every attempt resolves from the start again, and fails at the same entry.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(thrownText([] { CudaDriverApi api(VEXA_TEST_DRIVER_WITHOUT_LAUNCH_EX); }),
                  "Missing CUDA driver symbol: cuLaunchKernelEx");
}

// The stub for this case exports both graph functions without the `_v2` suffix. Neither is
// accepted as a substitute, and the text names the first one the table looks up.
TEST(CudaDriverApi, GraphEntriesAreResolvedOnlyUnderTheirVersionedNames) {
    EXPECT_EQ(thrownText([] { CudaDriverApi api(VEXA_TEST_DRIVER_UNVERSIONED_GRAPHS); }),
              "Missing CUDA driver symbol: cuGraphKernelNodeGetParams_v2");
}

TEST(CudaDriverApi, FailureTextCarriesTheDriversNameAndDescriptionWithoutTheCode) {
    // The file, line and expression are passed in by hand, so the whole text can be compared:
    // place, expression, then the driver's name and description. The numeric status appears
    // nowhere in it.
    const std::string known = thrownText([] {
        VexaImplementation::throwFailedStatus(CUDA_ERROR_INVALID_VALUE, "Driver.cpp", 12, "cuInit(0)");
    });
    EXPECT_EQ(known, "Driver.cpp:12: cuInit(0) failed with CUDA_ERROR_INVALID_VALUE: invalid argument");
    // A status the driver has no name for.
    const std::string unknown = thrownText([] {
        // For a number outside the driver's list the text falls back to fixed placeholders, so
        // building the message does not fail in turn.
        VexaImplementation::throwFailedStatus(static_cast<CUresult>(987654), "Driver.cpp", 13, "cuCtxSetCurrent(primary)");
    });
    EXPECT_EQ(unknown, "Driver.cpp:13: cuCtxSetCurrent(primary) failed with <unknown>: <no description>");
}

TEST(CudaDriverApi, CheckMacroThrowsOnlyOnFailure) {
    EXPECT_NO_THROW(VEXA_CHECK_STATUS(CUDA_SUCCESS));
    // The macro quotes its argument as written, so here the expression in the text is the name of
    // the status constant.
    const std::string text = thrownText([] { VEXA_CHECK_STATUS(CUDA_ERROR_NOT_INITIALIZED); });
    EXPECT_TRUE(VexaTest::isStatusFailure(text, "CUDA_ERROR_NOT_INITIALIZED")) << text;
    // The same name must appear again after "failed with", this time as the driver's answer,
    // followed by its description.
    EXPECT_TRUE(VexaTest::contains(text, "failed with CUDA_ERROR_NOT_INITIALIZED: initialization error")) << text;
}

}  // namespace
