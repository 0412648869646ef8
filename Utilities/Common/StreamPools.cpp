// The process-wide upload and download stream pools; see Stream.h.
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/ComputeTopology/MachineEvaluator.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

namespace VexaImplementation {

namespace {

std::vector<std::deque<Stream>> uploadStreams;
std::vector<std::deque<Stream>> downloadStreams;
std::mutex uploadStreamMutex;
std::mutex downloadStreamMutex;
uint32_t maxNumUploadStreams = 4;
uint32_t maxNumDownloadStreams = 4;

// One rotation step: the first `maxNumStreams` calls for a GPU create a stream each; later calls
// hand the streams out in cyclic order, oldest first. The caller holds the pool's mutex.
Stream nextPoolStream(std::vector<std::deque<Stream>> &pool, uint32_t deviceNum, uint32_t maxNumStreams) {
    if (pool.size() <= deviceNum)
        pool.resize(deviceNum + 1);
    std::deque<Stream> &streams = pool[deviceNum];
    if (streams.size() < maxNumStreams) {
        Stream stream((int32_t)deviceNum);
        // Pool streams live until process exit; releasing them then could call into a runtime that
        // is already gone.
        stream.informIsStatic();
        streams.push_front(stream);
    }
    Stream next = streams.front();
    streams.pop_front();
    streams.push_back(next);
    return next;
}

void checkPoolDevice(uint32_t deviceNum) {
    const uint32_t numGpus = MachineEvaluator::instance().getNumGpus();
    if (deviceNum >= numGpus) {
        std::printf("Error: trying to get a stream for gpu %d but there are only %d gpus\n", (int)deviceNum,
                    (int)numGpus);
        std::fflush(stdout);
    }
    VEXA_CHECK(deviceNum < numGpus);
}

}  // namespace

Stream Stream::getNextUploadStream(uint32_t gpuNum) {
    std::lock_guard<std::mutex> lock(uploadStreamMutex);
    checkPoolDevice(gpuNum);
    VEXA_CHECK(maxNumUploadStreams > 0);
    return nextPoolStream(uploadStreams, gpuNum, maxNumUploadStreams);
}

Stream Stream::getNextDownloadStream(uint32_t gpuNum) {
    std::lock_guard<std::mutex> lock(downloadStreamMutex);
    checkPoolDevice(gpuNum);
    VEXA_CHECK(maxNumDownloadStreams > 0);
    return nextPoolStream(downloadStreams, gpuNum, maxNumDownloadStreams);
}

void Stream::setMaxNumUploadStreams(uint32_t n) {
    std::lock_guard<std::mutex> lock(uploadStreamMutex);
    maxNumUploadStreams = n;
}

void Stream::setMaxNumDownloadStreams(uint32_t n) {
    std::lock_guard<std::mutex> lock(downloadStreamMutex);
    maxNumDownloadStreams = n;
}

}  // namespace VexaImplementation
