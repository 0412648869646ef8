// Devices: count, properties and attributes from the emulation's settings, the current device,
// invalid device numbers, peer access, limits and the persisting-L2 controls.
#include "RuntimeTestSupport.h"

#include "Runtime/EmulationSettings.h"

#include <cstring>
#include <map>
#include <string>
#include <thread>

using namespace VexaEmulationTest;

namespace {

// Exercises the emulated GPUs through the public CUDA calls, then the parser that turns
// environment values into emulation settings. The device tests need the two-device environment and
// act on state that outlives a single call: the current device, peer access, device limits and the
// last error. They therefore return to device 0, disable peer access again and drop the error left
// by calls that were meant to fail. The settings test stands apart: it hands the parser a lookup
// function over a map, so neither the process environment nor a device is involved.
TEST(EmulatedDevices, PropertiesDescribeAnEmulatedComputeCapability89Gpu) {
    int count = 0;
    ASSERT_CUDA_OK(cudaGetDeviceCount(&count));
    ASSERT_EQ(count, 2);  // from TestEnvironment.cpp
    for (int device = 0; device < count; ++device) {
        cudaDeviceProp p{};
        ASSERT_CUDA_OK(cudaGetDeviceProperties(&p, device));
        EXPECT_NE(std::string(p.name).find("emulated"), std::string::npos) << p.name;
        EXPECT_EQ(p.major, 8);
        EXPECT_EQ(p.minor, 9);
        // The size_t operand makes the shift 64-bit; 16 << 30 is 17179869184 and would overflow an
        // int.
        EXPECT_EQ(p.totalGlobalMem, size_t{16} << 30);
        EXPECT_EQ(p.warpSize, 32);
        EXPECT_EQ(p.maxThreadsPerBlock, 1024);
        EXPECT_EQ(p.sharedMemPerBlock, 48u * 1024);
        EXPECT_EQ(p.sharedMemPerBlockOptin, 99u * 1024);
        // Bus ids start at 1, so device 0 reports 1 and device 1 reports 2.
        EXPECT_EQ(p.pciBusID, device + 1);
        EXPECT_GT(p.persistingL2CacheMaxSize, 0);
        EXPECT_LE(p.persistingL2CacheMaxSize, p.l2CacheSize);
        EXPECT_GT(p.accessPolicyMaxWindowSize, 0);
        // Attributes agree with the properties.
        const struct {
            cudaDeviceAttr attribute;
            // Wide enough for the int and size_t properties alike. The size_t ones need the
            // explicit cast, because brace initialisation rejects a narrowing conversion.
            long long expected;
        } attributes[] = {
            {cudaDevAttrMultiProcessorCount, p.multiProcessorCount},
            {cudaDevAttrComputeCapabilityMajor, p.major},
            {cudaDevAttrComputeCapabilityMinor, p.minor},
            {cudaDevAttrPciBusId, p.pciBusID},
            {cudaDevAttrL2CacheSize, p.l2CacheSize},
            {cudaDevAttrMaxPersistingL2CacheSize, p.persistingL2CacheMaxSize},
            {cudaDevAttrMaxAccessPolicyWindowSize, p.accessPolicyMaxWindowSize},
            {cudaDevAttrMaxSharedMemoryPerBlockOptin, static_cast<long long>(p.sharedMemPerBlockOptin)},
            {cudaDevAttrMaxSharedMemoryPerMultiprocessor, static_cast<long long>(p.sharedMemPerMultiprocessor)},
            {cudaDevAttrMaxThreadsPerMultiProcessor, p.maxThreadsPerMultiProcessor},
            {cudaDevAttrMaxBlocksPerMultiprocessor, p.maxBlocksPerMultiProcessor},
            {cudaDevAttrMaxGridDimX, p.maxGridSize[0]},
            {cudaDevAttrWarpSize, p.warpSize},
            {cudaDevAttrUnifiedAddressing, 1},
        };
        for (const auto &a : attributes) {
            // Starting at -1 exposes a call that reports success without writing its result.
            int value = -1;
            ASSERT_CUDA_OK(cudaDeviceGetAttribute(&value, a.attribute, device));
            EXPECT_EQ(value, a.expected) << "attribute " << a.attribute;
        }
        // Round trip: the text produced for a device must lead the reverse lookup back to the same
        // device number.
        char busId[32];
        ASSERT_CUDA_OK(cudaDeviceGetPCIBusId(busId, sizeof(busId), device));
        int found = -1;
        ASSERT_CUDA_OK(cudaDeviceGetByPCIBusId(&found, busId));
        EXPECT_EQ(found, device);
    }
    int value = 0;
    // Device 0 is valid, so only the unknown attribute can cause the refusal.
    EXPECT_CUDA(cudaErrorInvalidValue, cudaDeviceGetAttribute(&value, static_cast<cudaDeviceAttr>(9999), 0));
    cudaGetLastError();
}

TEST(EmulatedDevices, CurrentDeviceIsPerThreadAndInvalidNumbersAreRejected) {
    ASSERT_CUDA_OK(cudaSetDevice(1));
    int seen = -1;
    // The new thread never selects a device, so it must see the default 0 and not the 1 chosen by
    // its parent. The join makes reading seen afterwards well defined.
    std::thread([&] { cudaGetDevice(&seen); }).join();
    EXPECT_EQ(seen, 0);
    int device = -1;
    ASSERT_CUDA_OK(cudaGetDevice(&device));
    EXPECT_EQ(device, 1);
    // Peer access is enabled from the current device, so device 0 must be current before the table
    // below asks it to become its own peer.
    ASSERT_CUDA_OK(cudaSetDevice(0));

    cudaDeviceProp p{};
    int value = 0;
    // The calls run while the array is initialised, from top to bottom; the loop afterwards only
    // compares stored statuses. With two devices the valid numbers are 0 and 1, so 2 is the first
    // one past the end. The pair (0, 0) is refused although both numbers are valid, since a device
    // is not its own peer.
    const struct {
        const char *call;
        cudaError_t status;
    } cases[] = {
        {"cudaSetDevice(2)", cudaSetDevice(2)},
        {"cudaSetDevice(-1)", cudaSetDevice(-1)},
        {"cudaGetDeviceProperties(2)", cudaGetDeviceProperties(&p, 2)},
        {"cudaDeviceGetAttribute(-1)", cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, -1)},
        {"cudaDeviceGetP2PAttribute(0, 2)", cudaDeviceGetP2PAttribute(&value, cudaDevP2PAttrAccessSupported, 0, 2)},
        {"cudaDeviceGetP2PAttribute(0, 0)", cudaDeviceGetP2PAttribute(&value, cudaDevP2PAttrAccessSupported, 0, 0)},
        {"cudaDeviceCanAccessPeer(0, 5)", cudaDeviceCanAccessPeer(&value, 0, 5)},
        {"cudaDeviceEnablePeerAccess(0) from 0", cudaDeviceEnablePeerAccess(0, 0)},
        {"cudaDeviceEnablePeerAccess(3)", cudaDeviceEnablePeerAccess(3, 0)},
    };
    for (const auto &c : cases) EXPECT_EQ(c.status, cudaErrorInvalidDevice) << c.call << ": " << cudaGetErrorName(c.status);
    // The refused cudaSetDevice calls must not have moved the current device.
    ASSERT_CUDA_OK(cudaGetDevice(&device));
    EXPECT_EQ(device, 0);
    cudaGetLastError();
}

TEST(EmulatedDevices, PeerAccessIsEnabledOnceAndAttributesReportIt) {
    int value = -1;
    ASSERT_CUDA_OK(cudaDeviceGetP2PAttribute(&value, cudaDevP2PAttrAccessSupported, 0, 1));
    EXPECT_EQ(value, 1);
    ASSERT_CUDA_OK(cudaDeviceGetP2PAttribute(&value, cudaDevP2PAttrPerformanceRank, 0, 1));
    // value held 1 from the previous query, so reading 0 shows that the rank was really written.
    EXPECT_EQ(value, 0);
    EXPECT_CUDA(cudaErrorInvalidValue,
                cudaDeviceGetP2PAttribute(&value, static_cast<cudaDeviceP2PAttr>(77), 0, 1));
    ASSERT_CUDA_OK(cudaDeviceCanAccessPeer(&value, 0, 1));
    EXPECT_EQ(value, 1);

    // Must come before the first enable, and relies on no earlier test leaving access from device
    // 0 to device 1 switched on.
    EXPECT_CUDA(cudaErrorPeerAccessNotEnabled, cudaDeviceDisablePeerAccess(1));
    // The second argument is a flags word that has to be 0. The refused call must not enable
    // anything either, or the valid call after it would report access as already enabled.
    EXPECT_CUDA(cudaErrorInvalidValue, cudaDeviceEnablePeerAccess(1, 1));
    ASSERT_CUDA_OK(cudaDeviceEnablePeerAccess(1, 0));
    EXPECT_CUDA(cudaErrorPeerAccessAlreadyEnabled, cudaDeviceEnablePeerAccess(1, 0));
    // Puts the pair back to disabled, which the first check of this group needs if the test is
    // repeated.
    ASSERT_CUDA_OK(cudaDeviceDisablePeerAccess(1));
    cudaGetLastError();
}

TEST(EmulatedDevices, LimitsAndPersistingL2ControlsAreRecorded) {
    cudaDeviceProp p{};
    ASSERT_CUDA_OK(cudaGetDeviceProperties(&p, 0));
    // Starts at 1 so that the expected 0 has to come from the call.
    size_t value = 1;
    ASSERT_CUDA_OK(cudaDeviceGetLimit(&value, cudaLimitPersistingL2CacheSize));
    EXPECT_EQ(value, 0u);
    ASSERT_CUDA_OK(cudaDeviceSetLimit(cudaLimitPersistingL2CacheSize, 1 << 20));
    ASSERT_CUDA_OK(cudaDeviceGetLimit(&value, cudaLimitPersistingL2CacheSize));
    EXPECT_EQ(value, 1u << 20);
    // A request of 2^40 bytes succeeds, yet reads back as persistingL2CacheMaxSize. A caller has
    // to read the limit to learn what it was granted.
    ASSERT_CUDA_OK(cudaDeviceSetLimit(cudaLimitPersistingL2CacheSize, size_t{1} << 40));  // capped
    ASSERT_CUDA_OK(cudaDeviceGetLimit(&value, cudaLimitPersistingL2CacheSize));
    EXPECT_EQ(value, static_cast<size_t>(p.persistingL2CacheMaxSize));
    // Returns the limit to the 0 that this test expects to find at its start.
    ASSERT_CUDA_OK(cudaDeviceSetLimit(cudaLimitPersistingL2CacheSize, 0));
    ASSERT_CUDA_OK(cudaCtxResetPersistingL2Cache());
    ASSERT_CUDA_OK(cudaDeviceSetLimit(cudaLimitStackSize, 4096));
    ASSERT_CUDA_OK(cudaDeviceGetLimit(&value, cudaLimitStackSize));
    EXPECT_EQ(value, 4096u);
    ASSERT_CUDA_OK(cudaDeviceSetLimit(cudaLimitStackSize, 1024));
    // Two different refusals: an unknown limit is unsupported, while a known limit given an
    // unacceptable value is an invalid value.
    EXPECT_CUDA(cudaErrorUnsupportedLimit, cudaDeviceSetLimit(static_cast<cudaLimit>(0x55), 1));
    EXPECT_CUDA(cudaErrorInvalidValue, cudaDeviceSetLimit(cudaLimitMaxL2FetchGranularity, 4096));

    // An access-policy window on a stream is validated and recorded.
    ScopedStream stream;
    cudaStreamAttrValue window{};
    // 0x1000 is not an allocation made here; the window is expected to be accepted all the same.
    window.accessPolicyWindow.base_ptr = reinterpret_cast<void *>(0x1000);
    window.accessPolicyWindow.num_bytes = 4096;
    window.accessPolicyWindow.hitRatio = 1.0f;
    window.accessPolicyWindow.hitProp = cudaAccessPropertyPersisting;
    window.accessPolicyWindow.missProp = cudaAccessPropertyStreaming;
    ASSERT_CUDA_OK(cudaStreamSetAttribute(stream, cudaStreamAttributeAccessPolicyWindow, &window));
    // A separate zeroed value, so the fields checked below can only come from the stream.
    cudaStreamAttrValue read{};
    ASSERT_CUDA_OK(cudaStreamGetAttribute(stream, cudaStreamAttributeAccessPolicyWindow, &read));
    EXPECT_EQ(read.accessPolicyWindow.num_bytes, 4096u);
    EXPECT_EQ(read.accessPolicyWindow.hitProp, cudaAccessPropertyPersisting);
    // Copies the valid window and spoils one field, so the ratio above 1.0 is the only reason to
    // refuse it.
    cudaStreamAttrValue bad = window;
    bad.accessPolicyWindow.hitRatio = 1.5f;
    EXPECT_CUDA(cudaErrorInvalidValue, cudaStreamSetAttribute(stream, cudaStreamAttributeAccessPolicyWindow, &bad));
    // Starting again from the valid window removes the bad ratio, which would otherwise hide the
    // size check. The size is one byte over the maximum, and the cast comes before the addition so
    // that the sum is not computed as an int.
    bad = window;
    bad.accessPolicyWindow.num_bytes = static_cast<size_t>(p.accessPolicyMaxWindowSize) + 1;
    EXPECT_CUDA(cudaErrorInvalidValue, cudaStreamSetAttribute(stream, cudaStreamAttributeAccessPolicyWindow, &bad));
    // A zeroed window of 0 bytes is accepted and replaces the one set earlier.
    cudaStreamAttrValue cleared{};
    ASSERT_CUDA_OK(cudaStreamSetAttribute(stream, cudaStreamAttributeAccessPolicyWindow, &cleared));
    EXPECT_CUDA(cudaErrorInvalidValue,
                cudaStreamSetAttribute(stream, static_cast<cudaStreamAttrID>(0x77), &cleared));
    cudaGetLastError();
}

TEST(EmulationSettings, EnvironmentValuesAreParsedOrRejectedLoudly) {
    using VexaEmulation::parseEmulationSettings;
    // Gives the parser a lookup that owns its map and, like getenv, returns nullptr for a name
    // that is not set.
    auto parse = [](std::map<std::string, std::string> values) {
        return parseEmulationSettings([values = std::move(values)](const char *name) -> const char * {
            // The returned pointer refers to this string, so it holds only until the next
            // successful lookup on the same thread; the parser has to use or copy a value before
            // asking for another.
            static thread_local std::string holder;
            auto it = values.find(name);
            if (it == values.end()) return nullptr;
            holder = it->second;
            return holder.c_str();
        });
    };
    auto defaults = parse({});
    EXPECT_TRUE(defaults.error.empty());
    EXPECT_EQ(defaults.deviceCount, 1);
    EXPECT_EQ(defaults.memoryBytes, uint64_t{16} << 30);
    EXPECT_EQ(defaults.pciBusIds, (std::vector<int>{1}));

    auto custom = parse({{"VEXA_EMULATED_GPU_COUNT", "3"},
                         {"VEXA_EMULATED_GPU_MEMORY_BYTES", "8589934592"},
                         {"VEXA_EMULATED_GPU_PCI_BUS_IDS", "65,1,33"},
                         {"VEXA_EMULATED_GPU_COMPUTE_CAPABILITY", "7.5"},
                         {"VEXA_EMULATED_GPU_PERSISTING_L2_MAX_BYTES", "0"},
                         {"VEXA_EMULATED_GPU_PEER_ACCESS", "0"},
                         {"VEXA_EMULATION_SUBMITTER_RUNS_BRIEF_WORK", "0"}});
    EXPECT_TRUE(custom.error.empty()) << custom.error;
    EXPECT_EQ(custom.deviceCount, 3);
    EXPECT_EQ(custom.memoryBytes, uint64_t{8} << 30);
    // The ids keep the order they were written in, unsorted, with one for each of the three
    // devices.
    EXPECT_EQ(custom.pciBusIds, (std::vector<int>{65, 1, 33}));
    EXPECT_EQ(custom.computeMajor, 7);
    EXPECT_EQ(custom.computeMinor, 5);
    EXPECT_EQ(custom.persistingL2MaxBytes, 0);
    EXPECT_FALSE(custom.peerAccess);
    EXPECT_FALSE(custom.submitterRunsBriefWork);
    // The default is on, which shows that the false above came from the "0" in the map.
    EXPECT_TRUE(defaults.submitterRunsBriefWork);

    // Each entry sets a single variable, leaving the others at their defaults, so the error has
    // one possible cause. "1,2" is well formed but names two bus ids for the default of one
    // device; "89" lacks the dot that "7.5" has; "17" and "1000" are plain numbers that are still
    // refused.
    const std::map<std::string, std::string> bad[] = {
        {{"VEXA_EMULATED_GPU_COUNT", "two"}},
        {{"VEXA_EMULATED_GPU_COUNT", "17"}},
        {{"VEXA_EMULATED_GPU_COUNT", "-1"}},
        {{"VEXA_EMULATED_GPU_MEMORY_BYTES", "16G"}},
        {{"VEXA_EMULATED_GPU_MEMORY_BYTES", "1000"}},
        {{"VEXA_EMULATED_GPU_COMPUTE_CAPABILITY", "89"}},
        {{"VEXA_EMULATED_GPU_PCI_BUS_IDS", "1,2"}},
        {{"VEXA_EMULATED_GPU_PEER_ACCESS", "yes"}},
        {{"VEXA_EMULATION_SUBMITTER_RUNS_BRIEF_WORK", "2"}},
        {{"VEXA_EMULATED_GPU_PERSISTING_L2_MAX_BYTES", "999999999"}},
    };
    for (const auto &values : bad) {
        auto settings = parse(values);
        EXPECT_FALSE(settings.error.empty()) << values.begin()->first << "=" << values.begin()->second;
        // The message must contain the variable's name, so that a user can tell which setting to
        // correct.
        EXPECT_NE(settings.error.find(values.begin()->first), std::string::npos) << settings.error;
    }
}

}  // namespace
