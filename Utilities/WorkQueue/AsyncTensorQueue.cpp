// The tensor buffer queue; see AsyncTensorQueue.h.
#include "Utilities/WorkQueue/AsyncTensorQueue.h"
#include "Utilities/WorkQueue/PinnedBufferPool.h"

#include "DeepLearning/Implementation/Tensor/SharedOwnership.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace VexaImplementation {

// Moves a fixed set of tensors through four containers, empty, loading, loaded and unloading, then
// back to empty; a hand-out or a report moves one buffer one step while holding the mutex. open()
// fills the first container, drawing on the pinned buffer pool before allocating, and close()
// clears all four and wakes the sleepers. A blocked hand-out sleeps on the condition variable that
// the other side's report signals. Size, descriptor and placement have to be set before open() and
// stay fixed until close().
AsyncTensorQueue::AsyncTensorQueue() = default;

// Only records the shape; no tensor exists until open(). The parameters hide the members of the
// same names, hence `this->`.
AsyncTensorQueue::AsyncTensorQueue(uint64_t queueSize, TensorDescriptor bufferDescriptor,
                                   TensorPlacement bufferPlacement) {
    VEXA_CHECK(queueSize > 0);
    this->queueSize = queueSize;
    this->bufferDescriptor = std::move(bufferDescriptor);
    this->bufferPlacement = bufferPlacement;
}

// Closing wakes waiters but does not wait for them to return, so other threads must have left the
// queue's methods before it is destroyed.
AsyncTensorQueue::~AsyncTensorQueue() {
    SharedOwnership::releaseReportingFailure("AsyncTensorQueue", "close", [this] { close(); });
}

void AsyncTensorQueue::resize(uint64_t queueSize, TensorDescriptor bufferDescriptor, TensorPlacement bufferPlacement) {
    std::lock_guard<std::mutex> lock(mutex);
    // The descriptor and placement must keep describing the circulating buffers, because
    // deallocateBuffers() files them in the pool under these members.
    VEXA_CHECK(queueOpen == false);
    VEXA_CHECK(queueSize > 0);
    this->queueSize = queueSize;
    this->bufferDescriptor = std::move(bufferDescriptor);
    this->bufferPlacement = bufferPlacement;
}

void AsyncTensorQueue::open() {
    std::lock_guard<std::mutex> lock(mutex);
    VEXA_CHECK(queueOpen == false);
    VEXA_CHECK(queueSize > 0);
    // Runs before the flag is set, so an exception here leaves the queue closed.
    allocateBuffers();
    queueOpen = true;
}

void AsyncTensorQueue::allocateBuffers() {
    VEXA_CHECK(queueSize > 0);
    // Built aside and appended at the end: an allocation that fails part way must not leave a few
    // buffers behind, or a later open() would circulate more than queueSize of them.
    // Note [Queue buffers outlive their queue]: idle buffers of an earlier queue come first.
    std::vector<Tensor> buffers = PinnedBufferPool::instance().take(bufferPlacement, bufferDescriptor, queueSize);
    buffers.reserve(queueSize);
    // A failed allocation frees all of them as it leaves: memory is short then.
    while (buffers.size() < queueSize)
        buffers.emplace_back(bufferPlacement, bufferDescriptor);
    // Hand-outs take from the back, so new buffers go out before pooled ones: with queueSize 4 and
    // 3 pooled, the single new buffer is handed out first.
    emptyBuffers.insert(emptyBuffers.end(), std::make_move_iterator(buffers.begin()),
                        std::make_move_iterator(buffers.end()));
}

std::vector<Tensor> AsyncTensorQueue::deallocateBuffers() {
    VEXA_CHECK(queueOpen == false);
    // Only the free buffers and the loaded ones nobody took are the queue's alone; the others stay
    // with the side holding them and go when it drops them.
    std::vector<Tensor> idle = std::move(emptyBuffers);
    idle.insert(idle.end(), std::make_move_iterator(loadedBuffers.begin()), std::make_move_iterator(loadedBuffers.end()));
    // A moved-from vector has unspecified contents; swapping with a temporary leaves it surely
    // empty and gives up its storage.
    std::vector<Tensor>().swap(emptyBuffers);
    std::set<Tensor>().swap(loadingBuffers);
    std::deque<Tensor>().swap(loadedBuffers);
    std::set<Tensor>().swap(unloadingBuffers);
    return PinnedBufferPool::instance().give(bufferPlacement, bufferDescriptor, std::move(idle));
}

void AsyncTensorQueue::close() {
    // Buffers the pool does not keep are freed after the mutex is released: a free of page-locked
    // memory waits for the devices.
    std::vector<Tensor> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Cleared first because deallocateBuffers() checks it; one hold of the mutex covers both,
        // so no thread sees an open queue stripped of its buffers.
        queueOpen = false;
        dropped = deallocateBuffers();
    }
    loadedBufferAvailable.notify_all();
    emptyBufferAvailable.notify_all();
}

bool AsyncTensorQueue::getBufferToLoad(Tensor &buffer) {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        if (!emptyBuffers.empty()) {
            if (!queueOpen)
                return false;
            // Copied, not moved: the queue keeps its own handle in loadingBuffers to recognise the
            // buffer when it is reported.
            buffer = emptyBuffers.back();
            emptyBuffers.pop_back();
            loadingBuffers.insert(buffer);
            return true;
        }
        if (!queueOpen)
            return false;
        // The loop tests again after each wake, since a wake can be spurious or another loader may
        // have taken the buffer first.
        emptyBufferAvailable.wait(lock);
    }
}

bool AsyncTensorQueue::tryGetBufferToLoad(Tensor &buffer) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!queueOpen || emptyBuffers.empty())
        return false;
    buffer = emptyBuffers.back();
    emptyBuffers.pop_back();
    loadingBuffers.insert(buffer);
    return true;
}

bool AsyncTensorQueue::bufferLoaded(Tensor loadedBuffer) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Tested before the membership check: close() clears loadingBuffers, so a late report must
        // return false here rather than fail that check.
        if (!queueOpen)
            return false;
        // Rejects a buffer reported twice or never handed out for loading.
        VEXA_CHECK(loadingBuffers.count(loadedBuffer) == 1);
        loadingBuffers.erase(loadedBuffer);
        loadedBuffers.push_back(std::move(loadedBuffer));
    }
    loadedBufferAvailable.notify_one();
    return true;
}

bool AsyncTensorQueue::getBufferToUnload(Tensor &buffer) {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        if (!loadedBuffers.empty()) {
            // Closing does not drain the queue: loaded buffers nobody took are not delivered
            // afterwards.
            if (!queueOpen)
                return false;
            buffer = loadedBuffers.front();
            loadedBuffers.pop_front();
            unloadingBuffers.insert(buffer);
            return true;
        }
        if (!queueOpen)
            return false;
        loadedBufferAvailable.wait(lock);
    }
}

bool AsyncTensorQueue::tryGetBufferToUnload(Tensor &buffer) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!queueOpen || loadedBuffers.empty())
        return false;
    buffer = loadedBuffers.front();
    loadedBuffers.pop_front();
    unloadingBuffers.insert(buffer);
    return true;
}

bool AsyncTensorQueue::bufferUnloaded(Tensor unloadedBuffer) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!queueOpen)
            return false;
        VEXA_CHECK(unloadingBuffers.count(unloadedBuffer) == 1);
        unloadingBuffers.erase(unloadedBuffer);
        emptyBuffers.push_back(std::move(unloadedBuffer));
    }
    // One buffer came back, so one loader is woken, after the mutex is released so that it need
    // not block on it at once.
    emptyBufferAvailable.notify_one();
    return true;
}

bool AsyncTensorQueue::isOpen() {
    std::lock_guard<std::mutex> lock(mutex);
    return queueOpen;
}

// Buffers held by either side count as unavailable: with all 4 of 4 being loaded, both isFull()
// and isEmpty() are true. The same holds for a closed queue.
bool AsyncTensorQueue::isFull() {
    std::lock_guard<std::mutex> lock(mutex);
    return emptyBuffers.empty();
}

bool AsyncTensorQueue::isEmpty() {
    std::lock_guard<std::mutex> lock(mutex);
    return loadedBuffers.empty();
}

uint32_t AsyncTensorQueue::occupancy() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<uint32_t>(loadedBuffers.size());
}

uint32_t AsyncTensorQueue::capacity() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<uint32_t>(queueSize);
}

// While the queue is open the first four counts add up to queueSize, as in 1 + 1 + 2 + 0 = 4; once
// closed they are zero and queueSize remains.
AsyncTensorQueue::Snapshot AsyncTensorQueue::snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return Snapshot{static_cast<uint32_t>(emptyBuffers.size()), static_cast<uint32_t>(loadingBuffers.size()),
                    static_cast<uint32_t>(loadedBuffers.size()), static_cast<uint32_t>(unloadingBuffers.size()),
                    static_cast<uint32_t>(queueSize)};
}

}  // namespace VexaImplementation
