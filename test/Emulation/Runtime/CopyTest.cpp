// Copies and sets of every kind: results, wrong-kind and bad-pointer errors, pitches, peer copies and
// the host-side ordering of pageable copies.
#include "RuntimeTestSupport.h"

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

using namespace VexaEmulationTest;

namespace {

// The size of each buffer in the fixture. Byte patterns repeat after 256 values, so a filled
// buffer holds sixteen rounds of its pattern.
constexpr size_t bytes = 4096;

// Device is allocated with device 0 current and DeviceOne with device 1 current. Registered is
// ordinary vector storage that has been page-locked afterwards.
enum class Memory { Pageable, Pinned, Registered, Device, DeviceOne };

const char *nameOf(Memory memory) {
    switch (memory) {
    case Memory::Pageable: return "pageable";
    case Memory::Pinned: return "pinned";
    case Memory::Registered: return "registered";
    case Memory::Device: return "device";
    case Memory::DeviceOne: return "device 1";
    }
    return "?";
}

// One buffer of each kind of memory, holding `bytes` bytes.
class Buffers : public ::testing::Test {
protected:
    // Needs two devices. Device 0 is made current again at the end, because the tests create their
    // streams and issue their copies on the assumption that it is.
    void SetUp() override {
        pageable.assign(bytes, 0);
        // The address of this storage is registered below, so the vector must not be resized or
        // reassigned to a larger size until TearDown has unregistered it.
        registeredStorage.assign(bytes, 0);
        ASSERT_CUDA_OK(cudaHostAlloc(&pinned, bytes, cudaHostAllocDefault));
        ASSERT_CUDA_OK(cudaHostRegister(registeredStorage.data(), bytes, cudaHostRegisterDefault));
        ASSERT_CUDA_OK(cudaMalloc(&device, bytes));
        ASSERT_CUDA_OK(cudaSetDevice(1));
        ASSERT_CUDA_OK(cudaMalloc(&deviceOne, bytes));
        ASSERT_CUDA_OK(cudaSetDevice(0));
    }
    // Runs even when SetUp stopped halfway; pointers that were not allocated are still null, which
    // the free calls accept. Results are ignored here on purpose of cleanup.
    void TearDown() override {
        cudaFree(deviceOne);
        cudaFree(device);
        // Must come before the fixture is destroyed, since the vector then releases the memory
        // that is still registered.
        cudaHostUnregister(registeredStorage.data());
        cudaFreeHost(pinned);
        // Takes and resets the thread's last error, so that a failure provoked by one test is not
        // seen by the next.
        cudaGetLastError();
    }
    void *pointer(Memory memory) {
        switch (memory) {
        case Memory::Pageable: return pageable.data();
        case Memory::Pinned: return pinned;
        case Memory::Registered: return registeredStorage.data();
        case Memory::Device: return device;
        case Memory::DeviceOne: return deviceOne;
        }
        return nullptr;
    }
    // Fills `memory` with `seed`, seed+1, ... through a host staging copy.
    void fill(Memory memory, unsigned char seed) {
        std::vector<unsigned char> pattern(bytes);
        // The values wrap as unsigned char: with seed 100, index 155 holds 255 and index 156 holds
        // 0.
        std::iota(pattern.begin(), pattern.end(), seed);
        // cudaMemcpyDefault works out the direction from the pointers, so one call serves all five
        // kinds of memory. A failed assertion leaves this helper but not the test that called it.
        ASSERT_CUDA_OK(cudaMemcpy(pointer(memory), pattern.data(), bytes, cudaMemcpyDefault));
    }
    std::vector<unsigned char> read(Memory memory) {
        std::vector<unsigned char> out(bytes);
        // An EXPECT is used because an ASSERT cannot return from a function with a result. If the
        // copy fails, the caller gets the zeros the vector started with.
        EXPECT_CUDA(cudaSuccess, cudaMemcpy(out.data(), pointer(memory), bytes, cudaMemcpyDefault));
        return out;
    }

    std::vector<unsigned char> pageable, registeredStorage;
    void *pinned = nullptr, *device = nullptr, *deviceOne = nullptr;
};

// One copy and its expected status. The status also decides the expected contents: the source's
// pattern after success, the destination's own pattern after an error.
struct CopyCase {
    cudaMemcpyKind kind;
    Memory dst;
    Memory src;
    cudaError_t expected;
};

// Device-side pointers may be device memory or page-locked host memory; host-side pointers must be
// host memory; cudaMemcpyDefault takes any valid pointer.
const CopyCase copyCases[] = {
    {cudaMemcpyHostToDevice, Memory::Device, Memory::Pageable, cudaSuccess},
    {cudaMemcpyHostToDevice, Memory::Device, Memory::Pinned, cudaSuccess},
    {cudaMemcpyHostToDevice, Memory::Device, Memory::Registered, cudaSuccess},
    {cudaMemcpyHostToDevice, Memory::Pinned, Memory::Pageable, cudaSuccess},
    {cudaMemcpyHostToDevice, Memory::Pageable, Memory::Pageable, cudaErrorInvalidValue},
    {cudaMemcpyHostToDevice, Memory::Device, Memory::DeviceOne, cudaErrorInvalidValue},
    {cudaMemcpyDeviceToHost, Memory::Pageable, Memory::Device, cudaSuccess},
    {cudaMemcpyDeviceToHost, Memory::Pinned, Memory::Device, cudaSuccess},
    {cudaMemcpyDeviceToHost, Memory::Registered, Memory::Pinned, cudaSuccess},
    {cudaMemcpyDeviceToHost, Memory::Pageable, Memory::Pageable, cudaErrorInvalidValue},
    {cudaMemcpyDeviceToHost, Memory::Device, Memory::DeviceOne, cudaErrorInvalidValue},
    {cudaMemcpyDeviceToDevice, Memory::Device, Memory::DeviceOne, cudaSuccess},
    {cudaMemcpyDeviceToDevice, Memory::Pinned, Memory::Device, cudaSuccess},
    {cudaMemcpyDeviceToDevice, Memory::Device, Memory::Pageable, cudaErrorInvalidValue},
    {cudaMemcpyDeviceToDevice, Memory::Pageable, Memory::Device, cudaErrorInvalidValue},
    {cudaMemcpyHostToHost, Memory::Pageable, Memory::Pinned, cudaSuccess},
    {cudaMemcpyHostToHost, Memory::Registered, Memory::Pageable, cudaSuccess},
    {cudaMemcpyHostToHost, Memory::Pageable, Memory::Device, cudaErrorInvalidValue},
    {cudaMemcpyHostToHost, Memory::Device, Memory::Pageable, cudaErrorInvalidValue},
    {cudaMemcpyDefault, Memory::Device, Memory::Pageable, cudaSuccess},
    {cudaMemcpyDefault, Memory::Pageable, Memory::DeviceOne, cudaSuccess},
    {cudaMemcpyDefault, Memory::DeviceOne, Memory::Device, cudaSuccess},
    {cudaMemcpyDefault, Memory::Pageable, Memory::Registered, cudaSuccess},
};

TEST_F(Buffers, CopiesOfEveryKindMoveDataOrFailWithTheRuntimeCode) {
    ScopedStream stream;
    for (bool async : {false, true}) {
        for (const CopyCase &c : copyCases) {
            std::string label = std::string(async ? "async " : "") + nameOf(c.src) + " -> " + nameOf(c.dst) +
                                " kind " + std::to_string(c.kind);
            // The source is filled first and the destination second. In the pageable-to-pageable
            // rows that are rejected both are the same buffer, so it must end up with the
            // destination's 100, which the check below expects.
            fill(c.src, 3);
            fill(c.dst, 100);
            cudaError_t status = async ? cudaMemcpyAsync(pointer(c.dst), pointer(c.src), bytes, c.kind, stream)
                                       : cudaMemcpy(pointer(c.dst), pointer(c.src), bytes, c.kind);
            EXPECT_EQ(status, c.expected) << label << ": " << cudaGetErrorName(status);
            // An asynchronous copy may still be pending when the call returns, so both its stream
            // and the device are drained before the destination is read.
            ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
            ASSERT_CUDA_OK(cudaDeviceSynchronize());
            std::vector<unsigned char> expected(bytes);
            // A successful copy leaves 3, 4, 5 and so on; a rejected one must leave 100, 101, 102
            // and so on, which shows that nothing was written.
            std::iota(expected.begin(), expected.end(), static_cast<unsigned char>(c.expected == cudaSuccess ? 3 : 100));
            EXPECT_EQ(read(c.dst), expected) << label;
            // Drops the error recorded by a rejected row, so it does not carry over into later
            // rows.
            cudaGetLastError();
        }
    }
}

TEST_F(Buffers, BadPointersCountsAndDirectionsAreRejected) {
    // Allocated and released at once, to have an address that was valid device memory and no
    // longer is.
    char *freed = nullptr;
    ASSERT_CUDA_OK(cudaMalloc(reinterpret_cast<void **>(&freed), 512));
    ASSERT_CUDA_OK(cudaFree(freed));
    char *dev = static_cast<char *>(device);
    // The calls run while this array is being initialised, in the order of the rows; the loop
    // below just compares the results. Several rows sit right at a limit: dev + 1 with 4096 bytes
    // ends one byte past the buffer, three rows at pitch 2048 put the third at offset 4096, where
    // the buffer ends, and a set of 16 bytes from offset 4088 runs 8 bytes over. Zero bytes
    // succeed even with null pointers.
    const struct {
        const char *what;
        cudaError_t status;
        cudaError_t expected;
    } cases[] = {
        {"unknown direction", cudaMemcpy(dev, pageable.data(), 16, static_cast<cudaMemcpyKind>(7)),
         cudaErrorInvalidMemcpyDirection},
        {"freed source", cudaMemcpy(pageable.data(), freed, 16, cudaMemcpyDeviceToHost), cudaErrorInvalidValue},
        {"freed destination", cudaMemcpy(freed, pageable.data(), 16, cudaMemcpyDefault), cudaErrorInvalidValue},
        {"past the end", cudaMemcpy(dev + 1, pageable.data(), bytes, cudaMemcpyHostToDevice), cudaErrorInvalidValue},
        {"pinned past the end", cudaMemcpy(device, pinned, bytes + 1, cudaMemcpyHostToDevice), cudaErrorInvalidValue},
        {"null source", cudaMemcpy(dev, nullptr, 16, cudaMemcpyHostToDevice), cudaErrorInvalidValue},
        {"zero bytes", cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyHostToDevice), cudaSuccess},
        {"2D pitch below width", cudaMemcpy2D(dev, 8, pageable.data(), 16, 16, 2, cudaMemcpyHostToDevice),
         cudaErrorInvalidPitchValue},
        {"2D rows past the end", cudaMemcpy2D(dev, 2048, pageable.data(), 16, 16, 3, cudaMemcpyHostToDevice),
         cudaErrorInvalidValue},
        {"memset of pageable memory", cudaMemset(pageable.data(), 0, 16), cudaErrorInvalidValue},
        {"memset of freed memory", cudaMemsetAsync(freed, 0, 16, nullptr), cudaErrorInvalidValue},
        {"memset past the end", cudaMemsetAsync(dev + bytes - 8, 0, 16, nullptr), cudaErrorInvalidValue},
        {"peer: invalid device", cudaMemcpyPeerAsync(device, 0, deviceOne, 2, 16, nullptr), cudaErrorInvalidDevice},
        {"peer: wrong source device", cudaMemcpyPeerAsync(device, 0, deviceOne, 0, 16, nullptr),
         cudaErrorInvalidValue},
        {"peer: host source", cudaMemcpyPeerAsync(device, 0, pinned, 1, 16, nullptr), cudaErrorInvalidValue},
    };
    for (const auto &c : cases) EXPECT_EQ(c.status, c.expected) << c.what << ": " << cudaGetErrorName(c.status);
    // The runtime keeps the latest error until it is asked for, and successful calls do not reset
    // it. The last row failed with this code, so it is the one returned.
    EXPECT_CUDA(cudaErrorInvalidValue, cudaGetLastError());
}

TEST_F(Buffers, PitchedCopiesPeerCopiesAndSetsMoveTheRightBytes) {
    ScopedStream stream;
    // 3 rows of 5 bytes, from a source pitch of 8 into a device pitch of 16, and back densely.
    std::vector<unsigned char> source(24);
    // The source holds 1 to 24, so at a pitch of 8 its rows start with 1, 9 and 17.
    std::iota(source.begin(), source.end(), 1);
    // The background value makes bytes that the pitched copy should skip recognisable afterwards.
    ASSERT_CUDA_OK(cudaMemsetAsync(device, 0xee, bytes, stream));
    // Rows land at device offsets 0, 16 and 32, five bytes each; source bytes 6 to 8 of each row
    // are padding and stay behind.
    ASSERT_CUDA_OK(cudaMemcpy2DAsync(device, 16, source.data(), 8, 5, 3, cudaMemcpyHostToDevice, stream));
    std::vector<unsigned char> dense(15), row(16);
    ASSERT_CUDA_OK(cudaMemcpy2DAsync(dense.data(), 5, device, 16, 5, 3, cudaMemcpyDeviceToHost, stream));
    // Read without synchronising, which relies on an asynchronous copy to pageable memory being
    // complete when it returns. The padding values, such as 6, 7 and 8, must be absent.
    EXPECT_EQ(dense, (std::vector<unsigned char>{1, 2, 3, 4, 5, 9, 10, 11, 12, 13, 17, 18, 19, 20, 21}));
    // Fetches the first device row with its gap: 1 to 5, followed by eleven bytes of 0xee.
    ASSERT_CUDA_OK(cudaMemcpyAsync(row.data(), device, 16, cudaMemcpyDeviceToHost, stream));
    EXPECT_EQ(row[5], 0xee);  // the gap between rows is untouched

    ASSERT_CUDA_OK(cudaMemcpyPeerAsync(deviceOne, 1, device, 0, 16, stream));
    // Two rows of two bytes at pitch 8, starting at offset 16, touch bytes 16, 17, 24 and 25. That
    // begins right after the 16 bytes the peer copy wrote.
    ASSERT_CUDA_OK(cudaMemset2DAsync(static_cast<char *>(deviceOne) + 16, 8, 0x42, 2, 2, stream));
    std::vector<unsigned char> peer(32);
    ASSERT_CUDA_OK(cudaMemcpyAsync(peer.data(), deviceOne, 32, cudaMemcpyDeviceToHost, stream));
    // The peer copy must bring over the gap bytes as well as the data, and the set behind it must
    // not reach back into them.
    EXPECT_EQ(std::vector<unsigned char>(peer.begin(), peer.begin() + 16), row);
    EXPECT_EQ(peer[16], 0x42);
    EXPECT_EQ(peer[17], 0x42);
    EXPECT_EQ(peer[24], 0x42);
    EXPECT_EQ(peer[25], 0x42);
}

TEST_F(Buffers, PageableAsyncCopiesTakeTheSourceAtCallTimeAndDeliverBeforeReturning) {
    ScopedStream stream;
    std::memset(pageable.data(), 1, bytes);
    {
        // Holding the stream keeps both copies below pending while their sources are changed. The
        // inner scope ends the blocker before the copy back, which has to wait for this stream.
        StreamBlocker blocker(stream);
        ASSERT_CUDA_OK(cudaMemcpyAsync(device, pageable.data(), bytes, cudaMemcpyHostToDevice, stream));
        std::memset(pageable.data(), 2, bytes);  // after the call: must not reach the device
        // Pinned memory is read when the copy runs, so this change does reach the device.
        std::memset(pinned, 5, bytes);
        // Overwrites bytes 16 to 31 of what the first copy delivers; stream order guarantees that
        // it runs second.
        ASSERT_CUDA_OK(cudaMemcpyAsync(static_cast<char *>(device) + 16, pinned, 16, cudaMemcpyHostToDevice, stream));
        // Made while the copy is still held back, so the copy finds 6 and not the 5 that was there
        // at the call.
        std::memset(pinned, 6, bytes);
    }
    // A device-to-pageable copy has completed when it returns, with no synchronisation.
    std::vector<unsigned char> out(bytes, 0);
    ASSERT_CUDA_OK(cudaMemcpyAsync(out.data(), device, bytes, cudaMemcpyDeviceToHost, stream));
    // A 1 here, and not 2, means the pageable source was captured during the call. Offset 16 holds
    // 6 because the pinned source was read later, when the copy ran.
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[bytes - 1], 1);
    EXPECT_EQ(out[16], 6);
}

TEST_F(Buffers, AsyncCopyToPinnedMemoryReturnsBeforeItRuns) {
    ScopedStream stream;
    std::memset(pinned, 0, bytes);
    ASSERT_CUDA_OK(cudaMemset(device, 9, bytes));  // queued on the legacy stream, which the
    ASSERT_CUDA_OK(cudaStreamSynchronize(nullptr));  // non-blocking stream does not wait for
    StreamBlocker blocker(stream);
    // Waits until the stream is really held, so that the copy submitted next cannot slip through
    // before the check on pinned memory.
    blocker.waitUntilReached();
    ASSERT_CUDA_OK(cudaMemcpyAsync(pinned, device, bytes, cudaMemcpyDeviceToHost, stream));
    // Still the initial zero although the call has returned, so the copy is queued and has not
    // run.
    EXPECT_EQ(static_cast<unsigned char *>(pinned)[0], 0);
    // Must precede the synchronisation, which would otherwise wait for a stream that is still
    // held.
    blocker.unblock();
    ASSERT_CUDA_OK(cudaStreamSynchronize(stream));
    EXPECT_EQ(static_cast<unsigned char *>(pinned)[0], 9);
}

TEST_F(Buffers, ReadOnlyRegisteredMemoryIsNeverWritten) {
    std::vector<unsigned char> readOnly(bytes, 4);
    // Registered as read-only for the device: such memory may be the source of a copy, but as the
    // destination of a copy or a set it is refused. The errors provoked here are cleared in
    // TearDown.
    ASSERT_CUDA_OK(cudaHostRegister(readOnly.data(), bytes, cudaHostRegisterReadOnly));
    ASSERT_CUDA_OK(cudaMemcpy(device, readOnly.data(), bytes, cudaMemcpyHostToDevice));
    EXPECT_CUDA(cudaErrorInvalidValue, cudaMemcpy(readOnly.data(), device, bytes, cudaMemcpyDeviceToHost));
    EXPECT_CUDA(cudaErrorInvalidValue, cudaMemset(readOnly.data(), 0, bytes));
    EXPECT_EQ(readOnly[0], 4);
    // The vector is local to the test, so it is unregistered before its storage is released at the
    // end of the scope.
    ASSERT_CUDA_OK(cudaHostUnregister(readOnly.data()));
}

}  // namespace
