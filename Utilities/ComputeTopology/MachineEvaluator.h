// The process-wide description of the machine's GPUs: names, bus ids, order and peer links.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VexaImplementation {

/// One peer-to-peer link seen from its owning GPU. Rankings sort by `rank` alone.
struct GpuConnectionRanking {
    int32_t peerGpuNum = 0;
    bool peerAccessSupported = false;
    /// CUDA's performance rank of the link when access is supported, else 1000.
    int32_t rank = 0;

    bool operator<(const GpuConnectionRanking &other) const { return rank < other.rank; }
};

/// Built once per process (`instance()`): counts the GPUs, reads their properties, orders them by
/// PCI bus id and ranks the peer links, enabling peer access wherever the hardware supports it.
/// The tables never change afterwards and are read without a lock from any thread.
class MachineEvaluator {
   public:
    static constexpr int NONE = -10;
    static constexpr int CPU_DEVICE_NUM = -1;

    /// The process-wide instance, built on first use. A construction that throws leaves no
    /// instance; the next call builds again.
    static MachineEvaluator &instance();

    /// Builds the tables. Restores the calling thread's active device on every path.
    MachineEvaluator();
    virtual ~MachineEvaluator() = default;

    uint32_t getNumGpus() const { return numGpus; }
    /// The calling thread's current CUDA device, read live.
    int getCurrentGpuNum() const;
    std::string getGpuType(int gpuNum) const;
    std::string getGpuType() const { return getGpuType(getCurrentGpuNum()); }
    int getNumMultiProcessors(int gpuNum) const;
    int getNumMultiProcessors() const { return getNumMultiProcessors(getCurrentGpuNum()); }
    uint64_t getTotalGlobalMemBytes(int gpuNum) const;
    /// Free memory of the GPU in bytes, read live with the GPU active; the caller's active device is
    /// restored.
    uint64_t getFreeMemBytes(int gpuNum) const;
    int getGpuPciBusId(int gpuNum) const;
    int getGpuNumFromBusId(int gpuBusId) const;
    /// The GPU after position `gpuNum` in bus-id order, or NONE at the last position.
    int getAdjacentHigherGpu(int gpuNum) const;
    /// The GPU before position `gpuNum` in bus-id order, or NONE at position 0.
    int getAdjacentLowerGpu(int gpuNum) const;
    /// The other GPUs by ascending rank; empty for a number the machine does not have.
    std::vector<GpuConnectionRanking> getConnectionSpeedRankings(int gpuNum) const;
    /// Answers false for every pair: peer support is kept in each GpuConnectionRanking instead.
    bool isPeerToPeerAvailable(int gpuNum, int peerGpuNum) const;

    /// Makes `newGpuNum` current (always calling cudaSetDevice) and returns the previous device;
    /// restores nothing.
    static int swapActiveDevice(int newGpuNum);

   private:
    void getDeviceProps();
    void getGpuTypes();
    void getGpuPciBusIds();
    void evaluateConnectionSpeeds();

    std::map<int, std::vector<GpuConnectionRanking>> connectionSpeedRankings;
    std::map<int, std::map<int, bool>> peerToPeerAvailable;
    std::vector<std::string> gpuType;
    std::vector<int> gpuPciBusId;
    std::vector<int> orderedGpus;
    std::map<int, int> gpuNumFromBusId;
    std::vector<cudaDeviceProp> deviceProps;
    uint32_t numGpus = 0;
};

/// Writes the cursor-position escape sequence for `row` and `column`; returns printf's result.
int moveCursor(unsigned int row, unsigned int column);

}  // namespace VexaImplementation
