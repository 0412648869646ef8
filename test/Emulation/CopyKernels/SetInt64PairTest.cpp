// The 64-bit pair store: values taken at the call, stream order, the stream's GPU, and its checks.
#include "CopyKernelsTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Scalar/SetScalar.h"

#include <VexaEmulation/TestHooks.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>

using namespace CopyKernelsTest;
using VexaImplementation::launchSetInt64Pair;
using VexaImplementation::Stream;
using VexaTest::thrownText;

namespace {

// Copies the first two longs out with memcpy, because the download is a plain byte vector; the
// buffer must hold at least 2 * sizeof(long) bytes or the copy reads past its end.
std::pair<long, long> storedPair(GuardedBytes &buffer) {
    const std::vector<unsigned char> bytes = buffer.download();
    long values[2];
    std::memcpy(values, bytes.data(), sizeof(values));
    return {values[0], values[1]};
}

TEST(SetInt64Pair, StoresBothValuesInStreamOrderOnTheStreamGpu) {
    // The caller sits on device 1 while the stream is made for GPU 0, so the launch has to leave
    // the thread's device at 1 when it returns.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    Stream stream(0);
    GuardedBytes buffer(2 * sizeof(long));
    long second = LONG_MIN;
    launchSetInt64Pair(buffer.as<long>(), LONG_MAX, second, stream);
    second = 5;  // the call took its own copy
    int device = -1;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 1);
    stream.synchronize();
    EXPECT_EQ(storedPair(buffer), std::make_pair(LONG_MAX, LONG_MIN));
    // A later store on the stream replaces the earlier one.
    launchSetInt64Pair(buffer.as<long>(), -1, 42, stream);
    launchSetInt64Pair(buffer.as<long>(), -7, second, stream);
    stream.synchronize();
    // The long literals matter: they make the right side a pair of longs, the type storedPair
    // returns.
    EXPECT_EQ(storedPair(buffer), std::make_pair(-7l, 5l));
    EXPECT_TRUE(buffer.guardsIntact());
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

TEST(SetInt64Pair, NullDestinationAndPendingErrors) {
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    Stream stream(0);
    // Reset after the stream exists, so that only calls made by the launch count; zero
    // cudaSetDevice calls then show that the null check comes before any device switch.
    VexaEmulation::resetCallCounts();
    EXPECT_TRUE(VexaTest::isFailedCheck(thrownText([&] { launchSetInt64Pair(nullptr, 1, 2, stream); }),
                                        "dest_d != nullptr"));
    EXPECT_EQ(VexaEmulation::callCount("cudaSetDevice"), 0u);
    // An error pending on the thread is reported, and stays pending for its owner.
    GuardedBytes buffer(2 * sizeof(long));
    // The injected failure makes the memset below fail, which leaves an error pending on this
    // thread.
    VexaEmulation::injectFailure("cudaMemsetAsync", cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemsetAsync(buffer.data(), 0, 1, stream.getStream()), cudaErrorInvalidValue);
    const std::string text = thrownText([&] { launchSetInt64Pair(buffer.as<long>(), 1, 2, stream); });
    EXPECT_TRUE(VexaTest::isStatusFailure(text, "cudaPeekAtLastError()")) << text;
    // The launch only peeked, so the error is still here; cudaGetLastError returns and clears it.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    int device = -1;
    ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 1);
    stream.synchronize();
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

}  // namespace
