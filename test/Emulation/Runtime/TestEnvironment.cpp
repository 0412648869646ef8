// Settings of the emulation for this test program, applied before its first CUDA call: two devices,
// so that peer copies and per-device state can be tested. A value already set in the environment
// wins. Also records how many threads the process had right after loading, before any CUDA call.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <dirent.h>

#include <cstdlib>

namespace {

int countThreads() {
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int count = 0;
    while (dirent *entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}

const int threadsAtLoad = [] {
    setenv("VEXA_EMULATED_GPU_COUNT", "2", 0);
    return countThreads();
}();

TEST(EmulatedRuntimeLoad, StartsNoThreadWhenLoaded) { EXPECT_EQ(threadsAtLoad, 1); }

}  // namespace

namespace {

// Every test starts on device 0 with no pending last error, whatever order the tests run in.
class CleanRuntimeState : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override {
        cudaSetDevice(0);
        cudaGetLastError();
    }
};

const bool listenerInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CleanRuntimeState);
    return true;
}();

}  // namespace
