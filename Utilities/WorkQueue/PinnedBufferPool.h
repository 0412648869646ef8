// Page-locked host buffers that closed tensor buffer queues give back and the next queue of the same
// shape takes instead of allocating.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace VexaImplementation {

// Note [Queue buffers outlive their queue]
// A batch pipeline opens one queue of page-locked host buffers per batch tensor and frees them all
// when it closes, so every fit of a trainer allocated and freed the same hundreds of megabytes:
// each allocation maps fresh pages that fault in as the first batches are written, and each free
// waits for all device work. A closing queue therefore hands the buffers that only it holds (the
// free ones and the loaded ones nobody took) to this pool, and an opening queue of the same
// descriptor takes them back; the buffers a side still holds stay with that side and are freed as
// usual. A pooled buffer is idle: a side gives a buffer back to its queue only once it is done with
// it, which is what already lets the queue hand it out again. The pool keeps at most a fixed number
// of bytes, dropping the buffers given back longest ago first, and lives until the process ends
// (its memory goes with the process, never through a free that would wait for devices at exit).

/// Process-wide and thread-safe. Only host buffers are pooled: device memory stays visible to the
/// memory queries and estimates that placement makes.
class PinnedBufferPool {
   public:
    /// The bytes the process's pool keeps at most (the buffers' array sizes).
    static constexpr uint64_t defaultCapacityBytes = uint64_t(2) << 30;

    /// The process's pool, which every queue uses.
    static PinnedBufferPool &instance();
    /// A pool of its own keeping at most `capacityBytes`.
    explicit PinnedBufferPool(uint64_t capacityBytes) : capacityBytes(capacityBytes) {}
    PinnedBufferPool(const PinnedBufferPool &) = delete;
    PinnedBufferPool &operator=(const PinnedBufferPool &) = delete;

    /// Whether buffers of this placement are pooled.
    static bool pools(const TensorPlacement &placement);

    /// Up to `count` pooled buffers of exactly this descriptor and placement, most recently given
    /// back first; they leave the pool.
    std::vector<Tensor> take(const TensorPlacement &placement, const TensorDescriptor &descriptor, uint64_t count);
    /// Keeps `buffers` (each held by nobody else, all of this descriptor and placement) for a later
    /// take. Buffers beyond the capacity are returned: the caller drops them outside its locks.
    [[nodiscard]] std::vector<Tensor> give(const TensorPlacement &placement, const TensorDescriptor &descriptor,
                                           std::vector<Tensor> buffers);

    /// Pooled bytes and buffers now.
    uint64_t pooledBytes();
    uint64_t pooledBuffers();
    /// Hands every pooled buffer to the caller (to drop, freeing it).
    [[nodiscard]] std::vector<Tensor> drain();

   private:
    struct Shelf {
        TensorPlacement placement;
        TensorDescriptor descriptor;
        uint64_t bytesPerBuffer = 0;
        /// Oldest first.
        std::vector<Tensor> buffers;
        /// When a buffer was last given back here, on the pool's own clock.
        uint64_t lastGiven = 0;
    };

    Shelf *findShelf(const TensorPlacement &placement, const TensorDescriptor &descriptor);
    /// Moves buffers out of the least recently given shelves until the pool fits its capacity.
    void evictOverCapacity(std::vector<Tensor> &evicted);

    const uint64_t capacityBytes;
    std::mutex mutex;
    std::vector<Shelf> shelves;
    uint64_t bytes = 0;
    uint64_t clock = 0;
};

}  // namespace VexaImplementation
