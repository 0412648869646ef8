// The host algorithms behind the emulated CUB device-wide calls (Device/Include/cub/device). Each
// call answers CUB's temporary-storage size query, then runs as one stream operation reading and
// writing through the caller's iterators (device memory is host memory in the emulation).
// Note [Emulated device-wide order]: reductions combine in a fixed pairwise tree over blocks of 256
// items (left to right inside a block), so results are deterministic and as accurate as a GPU's tree;
// they need not be bit-identical to the GPU's, whose order depends on its tuning policy.
#pragma once

#include "VexaEmulation/KernelLibraryCalls.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <numeric>
#include <type_traits>
#include <utility>
#include <vector>

namespace VexaEmulation::Device::Cub {

/// Bytes every emulated device-wide call asks for: a token amount, so the protocol is exercised.
constexpr size_t temporaryStorageBytes = 256;
/// The segmented reductions need no scratch at all and report one byte, as the real library does
/// (callers size their workspace from the query).
constexpr size_t segmentedReductionStorageBytes = 1;

/// One device-wide call under CUB's storage protocol: answers the size query (or refuses too little
/// storage) at once; then, as CUB does only after the query, refuses invalid arguments with
/// cudaErrorInvalidValue; otherwise enqueues `work` as the stream operation named `name`.
template <typename Work>
cudaError_t storageProtocolCall(void *storage, size_t &bytes, cudaStream_t stream, const char *name,
                                bool argumentsValid, Work work, size_t requiredBytes = temporaryStorageBytes) {
    cudaError_t status;
    if (answerTemporaryStorageQuery(storage, bytes, requiredBytes, status)) return status;
    if (!argumentsValid) return cudaErrorInvalidValue;
    return submitLibraryCall(stream, name, std::move(work));
}

/// The same for a call whose arguments need no check.
template <typename Work>
cudaError_t storageProtocolCall(void *storage, size_t &bytes, cudaStream_t stream, const char *name, Work work) {
    return storageProtocolCall(storage, bytes, stream, name, true, std::move(work));
}

template <typename Iterator>
using ValueOf = std::remove_cv_t<std::remove_reference_t<decltype(*std::declval<Iterator>())>>;

template <typename Op, typename Init, typename Value>
using AccumulatorOf = std::decay_t<std::invoke_result_t<Op &, Init, Value>>;

/// Left-to-right inside blocks of 256, then pairwise between block results.
template <typename Accumulator, typename Load, typename Op>
Accumulator pairwiseReduce(int64_t count, Load load, Op &op, Accumulator init) {
    if (count <= 0) return init;
    constexpr int64_t block = 256;
    const int64_t blocks = (count + block - 1) / block;
    const auto reduceBlock = [&](int64_t b) {
        const int64_t first = b * block;
        const int64_t last = std::min(count, first + block);
        Accumulator value = static_cast<Accumulator>(load(first));
        for (int64_t i = first + 1; i < last; ++i) value = op(value, load(i));
        return value;
    };
    // The blocks are independent, so they run on the kernel workers when there are enough of them;
    // the tree over their results stays the same, and so does every bit of the result.
    std::vector<Accumulator> partials(static_cast<size_t>(blocks), init);
    constexpr int64_t blocksPerRange = 64;
    if (blocks > blocksPerRange) {
        runLibraryHostLoop(blocks, blocksPerRange, [&](int64_t begin, int64_t end) {
            for (int64_t b = begin; b < end; ++b) partials[static_cast<size_t>(b)] = reduceBlock(b);
        });
    } else {
        for (int64_t b = 0; b < blocks; ++b) partials[static_cast<size_t>(b)] = reduceBlock(b);
    }
    while (partials.size() > 1) {
        size_t out = 0;
        for (size_t i = 0; i + 1 < partials.size(); i += 2) partials[out++] = op(partials[i], partials[i + 1]);
        if (partials.size() % 2) partials[out++] = partials.back();
        partials.resize(out);
    }
    return op(init, partials.front());
}

/// Maps a key to unsigned bits whose order is the key's order (CUB's radix key twiddling); -0.0
/// sorts equal to +0.0.
template <typename Key>
inline auto radixBits(Key key) {
    if constexpr (std::is_same_v<Key, bool>) {
        return static_cast<uint8_t>(key);
    } else if constexpr (std::is_integral_v<Key>) {
        using Bits = std::make_unsigned_t<Key>;
        Bits bits = static_cast<Bits>(key);
        if constexpr (std::is_signed_v<Key>) bits ^= Bits(1) << (sizeof(Key) * 8 - 1);
        return bits;
    } else {
        static_assert(sizeof(Key) == 2 || sizeof(Key) == 4 || sizeof(Key) == 8, "unsupported radix key type");
        using Bits = std::conditional_t<sizeof(Key) == 2, uint16_t, std::conditional_t<sizeof(Key) == 4, uint32_t, uint64_t>>;
        Bits bits;
        std::memcpy(&bits, &key, sizeof(Key));
        const Bits sign = Bits(1) << (sizeof(Key) * 8 - 1);
        if (bits == sign) bits = 0;  // -0.0
        return static_cast<Bits>((bits & sign) ? ~bits : (bits ^ sign));
    }
}

template <typename Key>
inline uint64_t radixDigits(Key key, int beginBit, int endBit) {
    const uint64_t bits = static_cast<uint64_t>(radixBits(key));
    const int width = endBit - beginBit;
    if (width <= 0) return 0;
    const uint64_t mask = width >= 64 ? ~0ull : ((1ull << width) - 1);
    return (bits >> beginBit) & mask;
}

/// The stable order of `count` keys by their bits [beginBit, endBit).
template <typename Key>
std::vector<int64_t> radixOrder(const Key *keys, int64_t count, int beginBit, int endBit, bool descending) {
    std::vector<uint64_t> digits(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) digits[i] = radixDigits(keys[i], beginBit, endBit);
    std::vector<int64_t> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), int64_t(0));
    if (descending)
        std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return digits[a] > digits[b]; });
    else
        std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return digits[a] < digits[b]; });
    return order;
}

template <typename Key, typename Value>
cudaError_t sortPairs(void *storage, size_t &bytes, const Key *keysIn, Key *keysOut, const Value *valuesIn,
                      Value *valuesOut, int64_t count, int beginBit, int endBit, bool descending, cudaStream_t stream,
                      const char *name) {
    const bool valid = beginBit >= 0 && endBit <= int(sizeof(Key) * 8) && beginBit <= endBit && count >= 0;
    return storageProtocolCall(storage, bytes, stream, name, valid, [=]() -> cudaError_t {
        if (count == 0) return cudaSuccess;
        std::vector<Key> keys(keysIn, keysIn + count);
        const std::vector<int64_t> order = radixOrder(keys.data(), count, beginBit, endBit, descending);
        if constexpr (!std::is_same_v<Value, void>) {
            if (valuesIn && valuesOut) {
                std::vector<Value> values(valuesIn, valuesIn + count);
                for (int64_t i = 0; i < count; ++i) valuesOut[i] = values[order[i]];
            }
        }
        for (int64_t i = 0; i < count; ++i) keysOut[i] = keys[order[i]];
        return cudaSuccess;
    });
}

}  // namespace VexaEmulation::Device::Cub
