// Persisting-L2 control: capabilities, the set-aside region, access-policy windows with their
// checks, CUDA failures as results, device restoring, and the stream's window record that skips
// repeated CUDA calls.
#include "Support/ThrownText.h"
#include "Utilities/Common/PersistingL2.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"

#include <VexaEmulation/TestHooks.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace VexaImplementation;
using VexaEmulation::callCount;

namespace {

// Drives persisting-L2 control on emulated GPUs, first through free functions that take a device
// number and then through Stream, which adds a record of its current window. Failures come back as
// a status, a CUDA error number and a message, and the tests compare these directly. Injected
// failures stand in for CUDA errors, and call counters show when a CUDA call was skipped. Both are
// global state, so the fixture resets them around each test, and a test that changes the current
// device must put it back.
constexpr uint64_t defaultMaxSetAside = 48ull << 20;
constexpr uint64_t defaultMaxWindow = 134213632;

// Starting from -1 keeps a failed query from looking like a real device number.
int activeDevice() {
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    return device;
}

// The whole message is compared, so rewording one in the implementation means updating the tests.
// The message is also printed when the status or the error number differs, which shows the cause.
void expectResult(const PersistingL2Result &result, PersistingL2Status status, int32_t error, const std::string &message) {
    EXPECT_EQ(result.status, status) << result.message;
    EXPECT_EQ(result.cudaError, error) << result.message;
    EXPECT_EQ(result.message, message);
}

class PersistingL2 : public ::testing::Test {
   protected:
    // Clearing failures and counters comes last, so the calls made by the setup itself are not
    // counted and the tests can expect exact totals.
    void SetUp() override {
        (void)MachineEvaluator::instance();  // it switches devices while it builds
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        stream = Stream(0);
        ASSERT_EQ(cudaMalloc(&buffer, 4096), cudaSuccess);
        VexaEmulation::clearInjectedFailures();
        VexaEmulation::resetCallCounts();
    }
    // Failures still waiting are cleared before the buffer is freed, so that one left behind can't
    // hit the cleanup. Reading the last error also resets it for the next test.
    void TearDown() override {
        VexaEmulation::clearInjectedFailures();
        (void)cudaGetLastError();
        EXPECT_EQ(cudaFree(buffer), cudaSuccess);
    }

    // This stays uninitialised until SetUp assigns a new stream, so each test starts with no
    // recorded window.
    Stream stream;
    void *buffer = nullptr;
};

TEST_F(PersistingL2, CapabilitiesOfASupportedGpu) {
    const PersistingL2Capabilities capabilities = queryPersistingL2Capabilities(0);
    EXPECT_TRUE(capabilities.queried);
    EXPECT_TRUE(capabilities.supported);
    EXPECT_EQ(capabilities.l2CacheBytes, 64ull << 20);
    EXPECT_EQ(capabilities.maxSetAsideBytes, defaultMaxSetAside);
    EXPECT_EQ(capabilities.maxWindowBytes, defaultMaxWindow);
    EXPECT_EQ(capabilities.computeCapabilityMajor, 8);
    EXPECT_EQ(capabilities.computeCapabilityMinor, 9);
    EXPECT_EQ(capabilities.cudaError, 0);
    EXPECT_EQ(capabilities.message, "");
}

TEST_F(PersistingL2, SetAsideSizeIsBoundedByTheDeviceMaximum) {
    // The size is read back through a new query, which shows that the device limit itself changed.
    expectResult(trySetPersistingL2SetAsideBytes(0, 1 << 20), PersistingL2Status::Applied, 0, "");
    EXPECT_EQ(queryPersistingL2Capabilities(0).currentSetAsideBytes, 1u << 20);
    // One byte over the limit is refused, not lowered to the maximum: 48 MiB is 50331648 bytes and
    // the request is 50331649.
    expectResult(trySetPersistingL2SetAsideBytes(0, defaultMaxSetAside + 1), PersistingL2Status::InvalidArgument, 1,
                 "requested persisting L2 set-aside of 50331649 bytes exceeds device maximum of 50331648 bytes");
    // Zero is a valid size and gives the region up, which also leaves the device without one when
    // the test ends.
    expectResult(trySetPersistingL2SetAsideBytes(0, 0), PersistingL2Status::Applied, 0, "");
    EXPECT_EQ(queryPersistingL2Capabilities(0).currentSetAsideBytes, 0u);
    expectResult(tryResetPersistingL2Cache(0), PersistingL2Status::Applied, 0, "");
}

TEST_F(PersistingL2, DeviceNumbersAreCheckedAndTheCallersDeviceIsRestored) {
    expectResult(trySetPersistingL2SetAsideBytes(-1, 0), PersistingL2Status::InvalidArgument, 1,
                 "gpu_num must be non-negative");
    // The range is half open, so with two emulated GPUs the number 2 is the first one outside it.
    expectResult(tryResetPersistingL2Cache(2), PersistingL2Status::InvalidArgument, 1,
                 "gpu_num 2 is outside the available CUDA device range [0, 2)");
    const PersistingL2Capabilities outside = queryPersistingL2Capabilities(2);
    // A query has no status field. Callers must look at queried before relying on the other
    // values.
    EXPECT_FALSE(outside.queried);
    EXPECT_EQ(outside.cudaError, 1);

    // The caller now sits on device 1 while the operations target device 0, so a missing restore
    // would show up as device 0 being active.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_TRUE(queryPersistingL2Capabilities(0).supported);
    EXPECT_EQ(activeDevice(), 1);
    expectResult(trySetPersistingL2AccessPolicyWindow(0, stream.getStream(), buffer, 4096, 0.5f),
                 PersistingL2Status::Applied, 0, "");
    EXPECT_EQ(activeDevice(), 1);
    // The failure strikes after the switch to device 0, which covers the early-exit path: the
    // device must be restored there as well.
    VexaEmulation::injectFailure("cudaDeviceSetLimit", 2);
    EXPECT_EQ(trySetPersistingL2SetAsideBytes(0, 0).status, PersistingL2Status::CudaError);
    EXPECT_EQ(activeDevice(), 1) << "also after a CUDA failure";
    // Goes back to the device on which SetUp allocated the buffer.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

TEST_F(PersistingL2, WindowArgumentsAreCheckedBeforeAnyCudaCall) {
    const std::string hitRatioMessage = "persisting L2 access-policy hit_ratio must be finite and in [0, 1]";
    // Each case spoils one argument and leaves the others valid, so the message can be traced to a
    // single check.
    struct Case {
        cudaStream_t stream;
        const void *base;
        size_t bytes;
        float hitRatio;
        std::string message;
    };
    const Case cases[] = {
        {nullptr, buffer, 64, 0.5f, "stream must be initialized"},
        {stream.getStream(), nullptr, 64, 0.5f, "persisting L2 access-policy window base must not be null"},
        {stream.getStream(), buffer, 0, 0.5f, "persisting L2 access-policy window bytes must be greater than zero"},
        {stream.getStream(), buffer, 64, 1.5f, hitRatioMessage},
        {stream.getStream(), buffer, 64, -0.1f, hitRatioMessage},
        {stream.getStream(), buffer, 64, std::numeric_limits<float>::quiet_NaN(), hitRatioMessage},
        {stream.getStream(), buffer, 64, std::numeric_limits<float>::infinity(), hitRatioMessage},
    };
    for (const Case &c : cases)
        expectResult(trySetPersistingL2AccessPolicyWindow(0, c.stream, c.base, c.bytes, c.hitRatio),
                     PersistingL2Status::InvalidArgument, 1, c.message);
    // Bad arguments must be turned away before the device properties are queried or the stream is
    // changed.
    EXPECT_EQ(callCount("cudaGetDeviceProperties"), 0u);
    EXPECT_EQ(callCount("cudaStreamSetAttribute"), 0u);

    // Together with the 0.0 in the next request this uses both ends of the ratio range. Neither
    // may be reported as out of range.
    expectResult(trySetPersistingL2AccessPolicyWindow(0, stream.getStream(), buffer, 64, 1.0f),
                 PersistingL2Status::Applied, 0, "");
    // This limit comes from the device, so it can be checked only after a capability query, unlike
    // the cases above.
    expectResult(trySetPersistingL2AccessPolicyWindow(0, stream.getStream(), buffer, defaultMaxWindow + 1, 0.0f),
                 PersistingL2Status::InvalidArgument, 1,
                 "requested persisting L2 access-policy window of 134213633 bytes exceeds device maximum of 134213632 "
                 "bytes");
    cudaStreamAttrValue value{};
    ASSERT_EQ(cudaStreamGetAttribute(stream.getStream(), cudaStreamAttributeAccessPolicyWindow, &value), cudaSuccess);
    EXPECT_EQ(value.accessPolicyWindow.base_ptr, buffer);
    // Still 64 bytes: the oversized request in between did not disturb the window that was already
    // set.
    EXPECT_EQ(value.accessPolicyWindow.num_bytes, 64u);
    EXPECT_EQ(value.accessPolicyWindow.hitRatio, 1.0f);
    EXPECT_EQ(value.accessPolicyWindow.hitProp, cudaAccessPropertyPersisting);
    EXPECT_EQ(value.accessPolicyWindow.missProp, cudaAccessPropertyStreaming);

    expectResult(tryClearPersistingL2AccessPolicyWindow(0, nullptr), PersistingL2Status::InvalidArgument, 1,
                 "stream must be initialized");
    expectResult(tryClearPersistingL2AccessPolicyWindow(0, stream.getStream()), PersistingL2Status::Applied, 0, "");
    ASSERT_EQ(cudaStreamGetAttribute(stream.getStream(), cudaStreamAttributeAccessPolicyWindow, &value), cudaSuccess);
    // A cleared window reads back as one of zero bytes.
    EXPECT_EQ(value.accessPolicyWindow.num_bytes, 0u);
}

TEST_F(PersistingL2, CudaFailuresBecomeResults) {
    // The error number decides the status. "Not supported" and "unsupported limit" become
    // Unsupported, so a caller can carry on without the feature; the other errors injected here
    // become CudaError.
    VexaEmulation::injectFailure("cudaStreamSetAttribute", cudaErrorNotSupported);
    expectResult(trySetPersistingL2AccessPolicyWindow(0, stream.getStream(), buffer, 64, 0.5f),
                 PersistingL2Status::Unsupported, 801,
                 "cudaStreamSetAttribute(cudaStreamAttributeAccessPolicyWindow) failed with cudaErrorNotSupported (801): "
                 "operation not supported");
    // Clearing goes through the same CUDA function as setting, so this failure reaches it too.
    VexaEmulation::injectFailure("cudaStreamSetAttribute", cudaErrorInvalidValue);
    EXPECT_EQ(tryClearPersistingL2AccessPolicyWindow(0, stream.getStream()).status, PersistingL2Status::CudaError);
    VexaEmulation::injectFailure("cudaDeviceSetLimit", cudaErrorUnsupportedLimit);
    const PersistingL2Result limit = trySetPersistingL2SetAsideBytes(0, 0);
    EXPECT_EQ(limit.status, PersistingL2Status::Unsupported);
    EXPECT_TRUE(VexaTest::startsWith(limit.message, "cudaDeviceSetLimit(cudaLimitPersistingL2CacheSize) failed with "
                                                    "cudaErrorUnsupportedLimit (215): "))
        << limit.message;
    VexaEmulation::injectFailure("cudaCtxResetPersistingL2Cache", cudaErrorNotSupported);
    EXPECT_EQ(tryResetPersistingL2Cache(0).status, PersistingL2Status::Unsupported);
    VexaEmulation::injectFailure("cudaCtxResetPersistingL2Cache", cudaErrorLaunchFailure);
    const PersistingL2Result reset = tryResetPersistingL2Cache(0);
    EXPECT_EQ(reset.status, PersistingL2Status::CudaError);
    EXPECT_EQ(reset.cudaError, static_cast<int32_t>(cudaErrorLaunchFailure));

    // A failure while querying: not queried, and mapped by its error for the operations that query.
    VexaEmulation::injectFailure("cudaGetDeviceCount", cudaErrorInitializationError);
    const PersistingL2Capabilities capabilities = queryPersistingL2Capabilities(0);
    EXPECT_FALSE(capabilities.queried);
    EXPECT_EQ(capabilities.cudaError, static_cast<int32_t>(cudaErrorInitializationError));
    EXPECT_TRUE(VexaTest::startsWith(capabilities.message, "cudaGetDeviceCount failed with cudaErrorInitializationError (3): "))
        << capabilities.message;
    // Setting the size queries the device first. When that query fails the answer is CudaError,
    // not Unsupported, because nothing was learned about the GPU.
    VexaEmulation::injectFailure("cudaGetDeviceProperties", cudaErrorInitializationError);
    EXPECT_EQ(trySetPersistingL2SetAsideBytes(0, 0).status, PersistingL2Status::CudaError);
    // The limit is one part of the query. Its failure alone makes the whole result count as not
    // queried and not supported.
    VexaEmulation::injectFailure("cudaDeviceGetLimit", cudaErrorInitializationError);
    const PersistingL2Capabilities limitFailed = queryPersistingL2Capabilities(0);
    EXPECT_FALSE(limitFailed.queried);
    EXPECT_FALSE(limitFailed.supported);
    EXPECT_TRUE(VexaTest::startsWith(limitFailed.message,
                                     "cudaDeviceGetLimit(cudaLimitPersistingL2CacheSize) failed with "))
        << limitFailed.message;
    (void)cudaGetLastError();
}

TEST_F(PersistingL2, StreamRemembersItsWindowAndSkipsRepeatedCalls) {
    // The last two arguments are part of the record along with the address, size and ratio.
    // Changing only the final one from 1 to 2 below is enough to cause another CUDA call.
    expectResult(stream.trySetPersistingL2AccessPolicyWindow(buffer, 256, 0.75f, 7, 1), PersistingL2Status::Applied, 0, "");
    expectResult(stream.trySetPersistingL2AccessPolicyWindow(buffer, 256, 0.75f, 7, 1), PersistingL2Status::Applied, 0, "");
    EXPECT_EQ(callCount("cudaStreamSetAttribute"), 1u) << "the same window twice is one CUDA call";
    // If each copy kept its own record, one copy could change the window while another still
    // skipped calls on outdated knowledge.
    Stream copy = stream;  // copies share the record
    EXPECT_EQ(copy.trySetPersistingL2AccessPolicyWindow(buffer, 256, 0.75f, 7, 1).status, PersistingL2Status::Applied);
    EXPECT_EQ(callCount("cudaStreamSetAttribute"), 1u);
    EXPECT_EQ(stream.trySetPersistingL2AccessPolicyWindow(buffer, 256, 0.75f, 7, 2).status, PersistingL2Status::Applied);
    EXPECT_EQ(callCount("cudaStreamSetAttribute"), 2u) << "a new version is applied";

    // A refused window leaves the record as it was.
    VexaEmulation::injectFailure("cudaStreamSetAttribute", cudaErrorNotSupported);
    EXPECT_EQ(stream.trySetPersistingL2AccessPolicyWindow(buffer, 512, 0.75f, 7, 3).status, PersistingL2Status::Unsupported);
    // The injected failure is used up by the refused call, which still counts as the third. Asking
    // for the old window again makes no call, because the record still describes it.
    EXPECT_EQ(stream.trySetPersistingL2AccessPolicyWindow(buffer, 256, 0.75f, 7, 2).status, PersistingL2Status::Applied);
    EXPECT_EQ(callCount("cudaStreamSetAttribute"), 3u);
    // Had the refused window been recorded, this request would be skipped and the stream would
    // keep the 256-byte window while reporting Applied.
    EXPECT_EQ(stream.trySetPersistingL2AccessPolicyWindow(buffer, 512, 0.75f, 7, 3).status, PersistingL2Status::Applied);
    EXPECT_EQ(callCount("cudaStreamSetAttribute"), 4u) << "the refused window was not recorded";

    expectResult(stream.tryClearPersistingL2AccessPolicyWindow(), PersistingL2Status::Applied, 0, "");
    EXPECT_EQ(callCount("cudaStreamSetAttribute"), 5u);
    expectResult(stream.tryClearPersistingL2AccessPolicyWindow(), PersistingL2Status::Applied, 0, "");
    EXPECT_EQ(callCount("cudaStreamSetAttribute"), 5u) << "nothing to clear is no CUDA call";

    // The counters are reset after the stream is built, so only the clear is measured. With no
    // window recorded it has nothing to undo.
    Stream fresh(0);
    VexaEmulation::resetCallCounts();
    expectResult(fresh.tryClearPersistingL2AccessPolicyWindow(), PersistingL2Status::Applied, 0, "");
    EXPECT_EQ(callCount("cudaStreamSetAttribute"), 0u);

    const Stream uninitialized;
    // An uninitialised Stream reports error 400, while the free functions report 1 for a null
    // stream handle.
    expectResult(uninitialized.trySetPersistingL2AccessPolicyWindow(buffer, 64, 0.5f, 0, 0),
                 PersistingL2Status::InvalidArgument, 400, "Stream is uninitialized");
    expectResult(uninitialized.tryClearPersistingL2AccessPolicyWindow(), PersistingL2Status::InvalidArgument, 400,
                 "Stream is uninitialized");
}

TEST_F(PersistingL2, NaNHitRatioNeverMatchesTheRecord) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(stream.trySetPersistingL2AccessPolicyWindow(buffer, 64, nan, 0, 0).status,
              PersistingL2Status::InvalidArgument);
    // The second attempt matters: NaN is not equal even to itself, so it can't match a recorded
    // ratio, and the request must be refused again rather than skipped as a repeat.
    EXPECT_EQ(stream.trySetPersistingL2AccessPolicyWindow(buffer, 64, nan, 0, 0).status,
              PersistingL2Status::InvalidArgument);
    EXPECT_EQ(callCount("cudaStreamSetAttribute"), 0u);
}

}  // namespace
