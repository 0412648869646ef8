// A bounded, thread-safe queue of preallocated tensors circulating between a loader and a consumer.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

namespace VexaImplementation {

/// A loader takes an empty buffer, fills it and reports it loaded; a consumer takes the oldest loaded
/// buffer, uses it and reports it unloaded. All buffers share one descriptor and placement and are
/// allocated once by open(), so the steady state allocates nothing; host buffers come from the idle
/// ones earlier queues of that shape left in the pinned buffer pool where it has them, and go back
/// there at close (Note [Queue buffers outlive their queue] in PinnedBufferPool.h). Empty buffers are handed out
/// last-returned first (warm memory); loaded buffers in the order they were reported.
///
/// Any number of loaders and consumers may share a queue: one mutex serialises every operation, and
/// two condition variables let each side sleep until the other returns a buffer. Handles identify
/// buffers by tensor identity, so any copy of a handed-out handle names the same buffer. Whether a
/// buffer's contents are complete when reported (an asynchronous copy into it, say) is the
/// reporter's responsibility. A closed queue is not an error: hand-outs and reports return false.
class AsyncTensorQueue {
   public:
    /// Consistent counts taken under one hold of the mutex.
    struct Snapshot {
        uint32_t emptyBuffers = 0;
        uint32_t loadingBuffers = 0;
        uint32_t loadedBuffers = 0;
        uint32_t unloadingBuffers = 0;
        uint32_t queueSize = 0;
    };

    /// A closed queue of size 0; it needs resize() before open().
    AsyncTensorQueue();
    AsyncTensorQueue(uint64_t queueSize, TensorDescriptor bufferDescriptor, TensorPlacement bufferPlacement);
    /// Closes the queue (waking every waiter) and drops its buffers.
    virtual ~AsyncTensorQueue();

    AsyncTensorQueue(const AsyncTensorQueue &) = delete;
    AsyncTensorQueue &operator=(const AsyncTensorQueue &) = delete;

    /// Replaces size, descriptor and placement of a closed queue; takes effect at the next open().
    void resize(uint64_t queueSize, TensorDescriptor bufferDescriptor, TensorPlacement bufferPlacement);
    /// Takes queueSize buffers (pooled idle ones first, then new ones) and opens the queue. A failed
    /// allocation leaves it closed with no buffers.
    void open();
    /// Closes the queue, gives its idle buffers to the pinned buffer pool (freeing what the pool does
    /// not keep), drops the rest and wakes all waiters of both sides. Buffers still held by a side
    /// stay alive through those handles and are freed when the side drops them.
    void close();

    /// Blocks for an empty buffer; false (argument untouched) once the queue is closed.
    bool getBufferToLoad(Tensor &buffer);
    bool tryGetBufferToLoad(Tensor &buffer);
    /// Hands a loaded buffer to the consumers; false on a closed queue (the buffer is dropped).
    bool bufferLoaded(Tensor loadedBuffer);
    /// Blocks for the oldest loaded buffer; false (argument untouched) once the queue is closed.
    bool getBufferToUnload(Tensor &buffer);
    bool tryGetBufferToUnload(Tensor &buffer);
    /// Returns a used buffer to the loaders; false on a closed queue (the buffer is dropped).
    bool bufferUnloaded(Tensor unloadedBuffer);

    bool isOpen();
    /// No empty buffer is available.
    bool isFull();
    /// No loaded buffer waits.
    bool isEmpty();
    /// Loaded buffers waiting.
    uint32_t occupancy();
    uint32_t capacity();
    Snapshot snapshot();

   private:
    void allocateBuffers();
    /// Requires the mutex held and the queue closed. Idle buffers go to the pinned buffer pool; the
    /// ones it does not keep are returned, for the caller to drop once it has released the mutex.
    [[nodiscard]] std::vector<Tensor> deallocateBuffers();

    bool queueOpen = false;
    uint64_t queueSize = 0;
    TensorDescriptor bufferDescriptor;
    TensorPlacement bufferPlacement;
    std::vector<Tensor> emptyBuffers;
    std::set<Tensor> loadingBuffers;
    std::deque<Tensor> loadedBuffers;
    std::set<Tensor> unloadingBuffers;
    std::mutex mutex;
    std::condition_variable loadedBufferAvailable;
    std::condition_variable emptyBufferAvailable;
};

}  // namespace VexaImplementation
