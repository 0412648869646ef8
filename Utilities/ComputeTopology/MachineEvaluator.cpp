// Machine evaluation; see MachineEvaluator.h.
#include "Utilities/ComputeTopology/MachineEvaluator.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>

namespace VexaImplementation {

namespace {

// Puts the calling thread's device back when construction leaves a step, also when a step throws,
// so a failed construction leaves the caller where it was and can simply be retried.
class RestoreCurrentDevice {
   public:
    RestoreCurrentDevice() : uncaughtExceptionsAtEntry(std::uncaught_exceptions()) {
        VEXA_CHECK_STATUS(cudaGetDevice(&previousGpu));
    }
    ~RestoreCurrentDevice() noexcept(false) {
        const cudaError_t status = cudaSetDevice(previousGpu);
        if (std::uncaught_exceptions() > uncaughtExceptionsAtEntry) {
            VEXA_CHECK_STATUS_NOTHROW(status, "MachineEvaluator", "cudaSetDevice(previousGpu)");
            return;
        }
        VEXA_CHECK_STATUS(status);
    }
    RestoreCurrentDevice(const RestoreCurrentDevice &) = delete;
    RestoreCurrentDevice &operator=(const RestoreCurrentDevice &) = delete;

   private:
    int uncaughtExceptionsAtEntry;
    int previousGpu = 0;
};

}  // namespace

MachineEvaluator &MachineEvaluator::instance() {
    // A function-local static: concurrent first calls build once, and a throwing construction is
    // tried again by the next call.
    static MachineEvaluator machineEvaluator;
    return machineEvaluator;
}

MachineEvaluator::MachineEvaluator() {
    int iNumGpus = 0;
    VEXA_CHECK_STATUS(cudaGetDeviceCount(&iNumGpus));
    numGpus = static_cast<uint32_t>(iNumGpus);
    getDeviceProps();
    getGpuTypes();
    getGpuPciBusIds();
    evaluateConnectionSpeeds();
}

void MachineEvaluator::getDeviceProps() {
    RestoreCurrentDevice restore;
    deviceProps.reserve(numGpus);
    for (int i = 0; i < static_cast<int>(numGpus); ++i) {
        VEXA_CHECK_STATUS(cudaSetDevice(i));
        cudaDeviceProp properties{};
        VEXA_CHECK_STATUS(cudaGetDeviceProperties(&properties, i));
        deviceProps.push_back(properties);
    }
}

void MachineEvaluator::getGpuTypes() {
    for (uint32_t i = 0; i < numGpus; ++i)
        gpuType.emplace_back(deviceProps[i].name, strnlen(deviceProps[i].name, sizeof(deviceProps[i].name)));
}

void MachineEvaluator::getGpuPciBusIds() {
    std::set<int> busIds;
    for (uint32_t i = 0; i < numGpus; ++i) {
        const int busId = deviceProps[i].pciBusID;
        gpuPciBusId.push_back(busId);
        gpuNumFromBusId[busId] = static_cast<int>(i);
        busIds.insert(busId);
    }
    for (int busId : busIds)
        orderedGpus.push_back(gpuNumFromBusId[busId]);
}

void MachineEvaluator::evaluateConnectionSpeeds() {
    RestoreCurrentDevice restore;
    for (int i = 0; i < static_cast<int>(numGpus); ++i) {
        VEXA_CHECK_STATUS(cudaSetDevice(i));
        for (int j = 0; j < static_cast<int>(numGpus); ++j) {
            if (j == i)
                continue;
            int accessSupported = 0;
            int perfRank = 0;
            VEXA_CHECK_STATUS(cudaDeviceGetP2PAttribute(&accessSupported, cudaDevP2PAttrAccessSupported, i, j));
            if (accessSupported) {
                // An earlier, failed construction may have enabled this pair already; that is the
                // state we want, so it is not a failure (and must not linger as the last error).
                const cudaError_t status = cudaDeviceEnablePeerAccess(j, 0);
                if (status == cudaErrorPeerAccessAlreadyEnabled)
                    (void)cudaGetLastError();
                else
                    VEXA_CHECK_STATUS(status);
            }
            VEXA_CHECK_STATUS(cudaDeviceGetP2PAttribute(&perfRank, cudaDevP2PAttrPerformanceRank, i, j));
            connectionSpeedRankings[i].push_back(
                GpuConnectionRanking{j, accessSupported != 0, accessSupported != 0 ? perfRank : 1000});
        }
        std::vector<GpuConnectionRanking> &rankings = connectionSpeedRankings[i];
        std::sort(rankings.begin(), rankings.end());
    }
}

int MachineEvaluator::getCurrentGpuNum() const {
    int curGpuNum = 0;
    VEXA_CHECK_STATUS(cudaGetDevice(&curGpuNum));
    return curGpuNum;
}

std::string MachineEvaluator::getGpuType(int gpuNum) const {
    VEXA_CHECK((unsigned int)gpuNum < gpuType.size());
    return gpuType[gpuNum];
}

int MachineEvaluator::getNumMultiProcessors(int gpuNum) const {
    VEXA_CHECK((unsigned int)gpuNum < numGpus);
    return deviceProps[gpuNum].multiProcessorCount;
}

uint64_t MachineEvaluator::getTotalGlobalMemBytes(int gpuNum) const {
    // One condition text for every number that is not an index, negative ones included.
    if (gpuNum < 0 || gpuNum >= (int)deviceProps.size()) [[unlikely]]
        VexaError::throwFailedCheck("gpuNum < (int)deviceProps.size()", __FILE__, __LINE__, __func__);
    return deviceProps[gpuNum].totalGlobalMem;
}

uint64_t MachineEvaluator::getFreeMemBytes(int gpuNum) const {
    VEXA_CHECK((unsigned int)gpuNum < numGpus);
    ScopedGpu scopedGpu(gpuNum);
    size_t freeMemBytes = 0;
    size_t totalMemBytes = 0;
    VEXA_CHECK_STATUS(cudaMemGetInfo(&freeMemBytes, &totalMemBytes));
    return freeMemBytes;
}

int MachineEvaluator::getGpuPciBusId(int gpuNum) const {
    VEXA_CHECK((unsigned int)gpuNum < gpuPciBusId.size());
    return gpuPciBusId[gpuNum];
}

int MachineEvaluator::getGpuNumFromBusId(int gpuBusId) const {
    VEXA_CHECK(gpuNumFromBusId.count(gpuBusId) == 1);
    return gpuNumFromBusId.at(gpuBusId);
}

int MachineEvaluator::getAdjacentHigherGpu(int gpuNum) const {
    VEXA_CHECK((unsigned int)gpuNum < orderedGpus.size());
    if ((size_t)gpuNum + 1 == orderedGpus.size())
        return NONE;
    return orderedGpus[gpuNum + 1];
}

int MachineEvaluator::getAdjacentLowerGpu(int gpuNum) const {
    VEXA_CHECK((unsigned int)gpuNum < orderedGpus.size());
    if (gpuNum == 0)
        return NONE;
    return orderedGpus[gpuNum - 1];
}

std::vector<GpuConnectionRanking> MachineEvaluator::getConnectionSpeedRankings(int gpuNum) const {
    const auto found = connectionSpeedRankings.find(gpuNum);
    if (found == connectionSpeedRankings.end())
        return {};
    return found->second;
}

bool MachineEvaluator::isPeerToPeerAvailable(int gpuNum, int peerGpuNum) const {
    const auto row = peerToPeerAvailable.find(gpuNum);
    if (row == peerToPeerAvailable.end())
        return false;
    const auto entry = row->second.find(peerGpuNum);
    return entry != row->second.end() && entry->second;
}

int MachineEvaluator::swapActiveDevice(int newGpuNum) {
    int deviceCount = 0;
    VEXA_CHECK_STATUS(cudaGetDeviceCount(&deviceCount));
    VEXA_CHECK(newGpuNum < deviceCount);
    int previousGpuNum = 0;
    VEXA_CHECK_STATUS(cudaGetDevice(&previousGpuNum));
    VEXA_CHECK_STATUS(cudaSetDevice(newGpuNum));
    return previousGpuNum;
}

int moveCursor(unsigned int row, unsigned int column) {
    return std::printf("%c[%d;%dH", 27, (int)row, (int)column);
}

}  // namespace VexaImplementation
