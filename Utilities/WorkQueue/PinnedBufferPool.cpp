// The pool of idle page-locked queue buffers; see PinnedBufferPool.h.
#include "Utilities/WorkQueue/PinnedBufferPool.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <iterator>

namespace VexaImplementation {

// Keeps idle host tensors on shelves, one per pair of placement and descriptor, for later queues
// to reuse. give() files buffers on their shelf, stamps it from a counter and evicts from the
// shelves with the oldest stamps until the byte total fits; take() removes buffers from the
// matching shelf. The mutex guards the shelves, the total and the counter, and the total must
// change with every buffer moved. Tensors that are refused or evicted are returned, so the caller
// decides when they are freed.
PinnedBufferPool &PinnedBufferPool::instance() {
    // Never destroyed: Note [Queue buffers outlive their queue].
    static PinnedBufferPool *const pool = new PinnedBufferPool(defaultCapacityBytes);
    return *pool;
}

bool PinnedBufferPool::pools(const TensorPlacement &placement) {
    return placement.getMemDevice() == TensorPlacement::MemDevices::CPU;
}

// Requires the mutex held. The pointer is good only until `shelves` next grows or shrinks.
PinnedBufferPool::Shelf *PinnedBufferPool::findShelf(const TensorPlacement &placement,
                                                     const TensorDescriptor &descriptor) {
    for (Shelf &shelf : shelves)
        if (shelf.placement == placement && shelf.descriptor == descriptor)
            return &shelf;
    return nullptr;
}

std::vector<Tensor> PinnedBufferPool::take(const TensorPlacement &placement, const TensorDescriptor &descriptor,
                                           uint64_t count) {
    std::vector<Tensor> taken;
    if (!pools(placement) || count == 0)
        return taken;
    std::lock_guard<std::mutex> lock(mutex);
    Shelf *shelf = findShelf(placement, descriptor);
    if (shelf == nullptr)
        return taken;
    const uint64_t n = std::min<uint64_t>(count, shelf->buffers.size());
    taken.reserve(n);
    // Taken from the back, where give() appends, so the latest returned come first. A shelf
    // emptied here stays until the next eviction pass removes it.
    for (uint64_t i = 0; i < n; ++i) {
        taken.push_back(std::move(shelf->buffers.back()));
        shelf->buffers.pop_back();
    }
    bytes -= n * shelf->bytesPerBuffer;
    return taken;
}

std::vector<Tensor> PinnedBufferPool::give(const TensorPlacement &placement, const TensorDescriptor &descriptor,
                                           std::vector<Tensor> buffers) {
    if (!pools(placement) || buffers.empty())
        return buffers;
    const uint64_t bytesPerBuffer = descriptor.getArraySizeInBytes();
    // A set larger than the whole pool would only evict everything else and then itself.
    if (bytesPerBuffer == 0 || bytesPerBuffer > capacityBytes / buffers.size())
        return buffers;
    std::vector<Tensor> evicted;
    std::lock_guard<std::mutex> lock(mutex);
    Shelf *shelf = findShelf(placement, descriptor);
    if (shelf == nullptr) {
        shelves.push_back(Shelf{placement, descriptor, bytesPerBuffer, {}, 0});
        shelf = &shelves.back();
    }
    for (Tensor &buffer : buffers) {
        // A handle a side reshaped or turned into a view is not what the next queue hands out.
        const bool plain = buffer.isInitialized() && buffer.getPlacement() == placement &&
                           buffer.getDescriptor() == descriptor && buffer.getStorageElementOffset() == 0 &&
                           !buffer.hasCustomStrides();
        if (!plain) {
            evicted.push_back(std::move(buffer));
            continue;
        }
        shelf->buffers.push_back(std::move(buffer));
        bytes += bytesPerBuffer;
    }
    // Stamped before evicting: a new shelf starts at 0 and would otherwise be chosen as the
    // oldest.
    shelf->lastGiven = ++clock;
    evictOverCapacity(evicted);
    return evicted;
}

void PinnedBufferPool::evictOverCapacity(std::vector<Tensor> &evicted) {
    // With capacity 100, an older shelf of three 20-byte buffers and a newer one of five 12-byte
    // buffers total 120; dropping one from the older reaches 100, which fits, and the loop stops.
    while (bytes > capacityBytes) {
        auto oldest = shelves.end();
        for (auto it = shelves.begin(); it != shelves.end(); ++it)
            if (!it->buffers.empty() && (oldest == shelves.end() || it->lastGiven < oldest->lastGiven))
                oldest = it;
        // `bytes` is the sum over all shelved buffers, so a total above capacity implies a shelf
        // that is not empty.
        VEXA_CHECK(oldest != shelves.end());
        // The oldest buffers of the shelf go first; the shelf keeps its most recent ones.
        while (bytes > capacityBytes && !oldest->buffers.empty()) {
            evicted.push_back(std::move(oldest->buffers.front()));
            oldest->buffers.erase(oldest->buffers.begin());
            bytes -= oldest->bytesPerBuffer;
        }
    }
    // Erasing shifts the remaining shelves, so a Shelf pointer obtained earlier must not be used
    // after this call.
    shelves.erase(std::remove_if(shelves.begin(), shelves.end(), [](const Shelf &shelf) { return shelf.buffers.empty(); }),
                  shelves.end());
}

uint64_t PinnedBufferPool::pooledBytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
}

uint64_t PinnedBufferPool::pooledBuffers() {
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t count = 0;
    for (const Shelf &shelf : shelves)
        count += shelf.buffers.size();
    return count;
}

std::vector<Tensor> PinnedBufferPool::drain() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Tensor> all;
    for (Shelf &shelf : shelves)
        std::move(shelf.buffers.begin(), shelf.buffers.end(), std::back_inserter(all));
    shelves.clear();
    // Reset together with the shelves to keep the total true; `clock` runs on, so later stamps
    // still increase.
    bytes = 0;
    return all;
}

}  // namespace VexaImplementation
