// Device side of the scans: the input functors that turn scan positions into arg-scan pairs, the
// segment-bound functors handed to CUB's segmented scan, and the library's own kernels (index
// extraction, value gather).
//
// Note [Clamped segment offsets]: segment offsets live in device memory and are never read on the
// host, so nothing there can refuse an offset past numItems. Every bound handed to CUB is therefore
// clamped on the device to numItems (forward bounds to min(offset, numItems); reverse bounds to
// numItems - min(offset, numItems)), so a bad offset shortens or empties its segment instead of
// reading past the input, writing past the output or, in an arg-scan, writing pairs past the pair
// area into CUB's own temporary storage. A segment whose end lies before its begin is empty. With
// offsets that obey the rules (non-decreasing, at most numItems) the clamp changes nothing.
#pragma once

#include "Utilities/TensorOperations/Cub/CubScanOperators.cuh"

#include <cstdint>

namespace VexaImplementation::CubScanInternal {

constexpr unsigned int scanKernelThreads = 256;

// ---- Plain arg-scans ----

/// Scan position c to the pair of element c (forward) or n - 1 - c (reverse); any direction code
/// other than Reverse maps forward.
template <typename T>
struct CubArgScanInputOp {
    const T *values;
    unsigned int numItems;
    CubScanDirection direction;

    __host__ __device__ CubArgScanPair<T> operator()(unsigned int position) const {
        const unsigned int element = direction == CubScanDirection::Reverse ? numItems - 1u - position : position;
        return CubArgScanPair<T>{values[element], element};
    }
};

/// indices[position of the element] = pairs[scan position].index.
template <typename T>
__global__ void extractArgScanIndicesKernel(const CubArgScanPair<T> *pairs, unsigned int *indices,
                                            unsigned int numItems, CubScanDirection direction) {
    const unsigned int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= numItems) return;
    const unsigned int destination = direction == CubScanDirection::Reverse ? numItems - 1u - t : t;
    indices[destination] = pairs[t].index;
}

/// output[t] = values[indices[t]]; an index that names no element of the first `numItems` values
/// (the no-element index, or any other index at or past numItems) gives the operator's identity,
/// so a bad index never reads outside the value input.
template <typename T>
__global__ void gatherArgScanValuesFromIndicesKernel(const T *values, const unsigned int *indices, T *output,
                                                     unsigned int numItems, CubArgScanOp op, T minIdentity,
                                                     T maxIdentity) {
    const unsigned int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= numItems) return;
    const unsigned int q = indices[t];
    if (q < numItems)
        output[t] = values[q];
    else
        output[t] = op == CubArgScanOp::Min ? minIdentity : maxIdentity;
}

// ---- Segmented arg-scans ----

/// Scan position i to the pair of the element the scan visits there: i forward; i mirrored inside
/// its segment for uniform reverse scans; n - 1 - i for offset-segmented reverse scans (whose
/// segment bounds are mirrored the same way).
template <typename T>
struct CubSegmentedArgScanInputOp {
    const T *values;
    unsigned int numItems;
    unsigned int segmentSize;
    bool uniform;
    bool reverse;

    __host__ __device__ CubArgScanPair<T> operator()(unsigned int i) const {
        unsigned int j = i;
        if (reverse && uniform) {
            const unsigned int r = i % segmentSize;
            j = (i - r) + (segmentSize - 1u - r);
        } else if (reverse) {
            j = numItems - 1u - i;
        }
        return CubArgScanPair<T>{values[j], j};
    }
};

/// indices[item of slot i] = pairs[i].index, undoing the input functor's mirror.
template <typename T>
__global__ void extractSegmentedArgScanIndicesKernel(const CubArgScanPair<T> *pairs, unsigned int *indices,
                                                     unsigned int numItems, unsigned int segmentSize, bool uniform,
                                                     CubScanDirection direction) {
    const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= numItems) return;
    unsigned int d = i;
    if (direction == CubScanDirection::Reverse && uniform) {
        const unsigned int r = i % segmentSize;
        d = (i - r) + (segmentSize - 1u - r);
    } else if (direction == CubScanDirection::Reverse) {
        d = numItems - 1u - i;
    }
    indices[d] = pairs[i].index;
}

// ---- Segment bounds ----

/// Segment k of fixed length L begins at k * L (begin iterator counting from 0, end from 1).
template <typename Index>
struct UniformSegmentOffsetOp {
    Index segmentSize;
    __host__ __device__ Index operator()(Index k) const { return k * segmentSize; }
};

/// Flat position i mirrored inside its segment of length L.
template <typename Index>
struct UniformSegmentReverseIndexOp {
    Index segmentSize;
    __host__ __device__ Index operator()(Index i) const {
        const Index r = i % segmentSize;
        return (i - r) + (segmentSize - 1 - r);
    }
};

/// offsets[k] clamped to numItems; see Note [Clamped segment offsets].
template <typename Off>
struct ClampedSegmentOffsetOp {
    const Off *offsets;
    Off numItems;
    __host__ __device__ Off operator()(Off k) const {
        const Off offset = offsets[k];
        return offset < numItems ? offset : numItems;
    }
};

/// The first reversed position of reversed segment k (forward segment S - 1 - k).
template <typename Off>
struct RaggedReverseBeginOffsetOp {
    const Off *segment_offsets;
    Off num_items;
    Off num_segments;
    __host__ __device__ Off operator()(Off k) const {
        const Off offset = segment_offsets[num_segments - k];
        return num_items - (offset < num_items ? offset : num_items);
    }
};

/// One past the last reversed position of reversed segment k.
template <typename Off>
struct RaggedReverseEndOffsetOp {
    const Off *segment_offsets;
    Off num_items;
    Off num_segments;
    __host__ __device__ Off operator()(Off k) const {
        const Off offset = segment_offsets[num_segments - k - 1];
        return num_items - (offset < num_items ? offset : num_items);
    }
};

}  // namespace VexaImplementation::CubScanInternal
