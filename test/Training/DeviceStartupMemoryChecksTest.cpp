// The safety reserve with a measured free-byte count, the classification of start-up memory failures
// and the disposition after one. None of these touches a GPU.
#include "DeepLearning/Implementation/Training/DeviceStartupMemoryChecks.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace VexaImplementation;

namespace {

// The boundary is inclusive: the reserve is 2147483648 bytes (2 to the power 31), so a free count
// equal to it passes and 2147483647 throws. The first argument is the device index, which
// reappears in the message as device=3.
TEST(DeviceStartupSafetyReserve, ExactlyTheReservePassesAndOneByteLessFails) {
    EXPECT_NO_THROW(enforceDeviceStartupSafetyReserve(0, 2147483648ull));
    EXPECT_NO_THROW(enforceDeviceStartupSafetyReserve(0, 1ull << 40));
    // A plain try block is used because the error's fields are checked as well as its type. An
    // error of another type would leave the catch unmatched and fail the test.
    try {
        enforceDeviceStartupSafetyReserve(3, 2147483647ull);
        FAIL() << "a free count one byte below the reserve passed";
    } catch (const DeviceStartupSafetyReserveError &error) {
        EXPECT_EQ(error.availableBytes, 2147483647ull);
        EXPECT_EQ(error.requiredUnusedBytes, 2147483648ull);
        EXPECT_EQ(std::string(error.what()),
                  "Device startup out of memory: model startup would leave less than Vexa's required GPU memory "
                  "safety reserve device=3 available_bytes=2147483647 required_unused_bytes=2147483648");
    }
    // EXPECT_THROW catches by reference, so naming the base type here also accepts an error
    // derived from it.
    EXPECT_THROW(enforceDeviceStartupSafetyReserve(0, 0), DeviceStartupInsufficientMemoryError);
}

TEST(DeviceStartupMemoryFailure, IsRecognisedByTypeOrByTheTextOfADeviceMemoryFailure) {
    // The auto parameter keeps the exact type of the argument, so the stored exception is not
    // sliced to a base and the rows that depend on type stay meaningful.
    const auto holding = [](auto exception) { return std::make_exception_ptr(exception); };
    // The first two rows say "no room", which holds no memory wording, so the type alone must
    // decide them. The text rows show that letter case does not matter and that "out of memory"
    // needs device context: with "GPU" or "kernel launch failed" it counts, on its own it does
    // not.
    const struct {
        std::exception_ptr failure;
        bool isMemoryFailure;
        const char *what;
    } cases[] = {
        {holding(DeviceStartupSafetyReserveError("no room", 1, 2)), true, "safety reserve"},
        {holding(DeviceStartupInsufficientMemoryError("no room")), true, "base class"},
        {holding(std::runtime_error("cuMemAlloc failed: CUDA_ERROR_OUT_OF_MEMORY")), true, "capitals"},
        {holding(std::runtime_error("x.cpp:1: cudaMalloc(&p, n) failed with cudaErrorMemoryAllocation (2): out of memory")),
         true, "runtime status name"},
        {holding(std::runtime_error("GPU Out Of Memory while stamping")), true, "mixed case"},
        {holding(std::runtime_error("kernel launch failed: out of memory")), true, "launch"},
        {holding(std::runtime_error("CUBLAS_STATUS_ALLOC_FAILED")), true, "cublas"},
        {holding(std::runtime_error("CUSPARSE_STATUS_ALLOC_FAILED")), true, "cusparse"},
        {holding(std::runtime_error("CUDNN_STATUS_ALLOC_FAILED")), true, "cudnn"},
        {holding(std::runtime_error("INSUFFICIENT_DEVICE_MEMORY")), true, "underscores"},
        {holding(std::logic_error("Insufficient device memory for the workspace.")), true, "any std::exception"},
        {holding(std::runtime_error("out of memory")), false, "bare out of memory"},
        {holding(std::bad_alloc()), false, "host allocation"},
        {holding(std::runtime_error("cudaErrorLaunchFailure")), false, "another CUDA failure"},
        {holding(42), false, "thrown integer"},
        {std::exception_ptr(), false, "empty pointer"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isDeviceStartupMemoryFailure(c.failure), c.isMemoryFailure) << c.what;
}

TEST(DeviceStartupMemoryFailure, DispositionWaitsWhileAnotherModelMayGoAndRetriesOnceOnAnEmptyDevice) {
    using enum DeviceStartupMemoryFailureDisposition;
    // Any retryable model means waiting, even with the retry flag set, as in 3 loaded and 1
    // retryable. With none retryable, a loaded model means failure, because the device will not
    // become empty. The flag decides only the rows with nothing loaded: the first failure is
    // retried, the second is final.
    const struct {
        uint64_t loaded, retryable;
        bool emptyRetryAttempted;
        DeviceStartupMemoryFailureDisposition expected;
    } cases[] = {
        {1, 1, false, WaitForModelRelease}, {3, 1, true, WaitForModelRelease}, {5, 4, false, WaitForModelRelease},
        {0, 0, false, RetryOnEmptyDevice},  {0, 0, true, Fail},                {1, 0, false, Fail},
        {1, 0, true, Fail},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decideDeviceStartupMemoryFailureDisposition(c.loaded, c.retryable, c.emptyRetryAttempted), c.expected)
            << c.loaded << " loaded, " << c.retryable << " retryable, retried " << c.emptyRetryAttempted;
    // The numeric values are pinned too, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(WaitForModelRelease), 0);
    EXPECT_EQ(static_cast<int>(RetryOnEmptyDevice), 1);
    EXPECT_EQ(static_cast<int>(Fail), 2);
}

}  // namespace
