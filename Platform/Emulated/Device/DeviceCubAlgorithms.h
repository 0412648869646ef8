// The host algorithms behind the emulated CUB device-wide calls (Device/Include/cub/device). Each
// call answers CUB's temporary-storage size query, then runs as one stream operation reading and
// writing through the caller's iterators (device memory is host memory in the emulation).
// Note [Emulated device-wide order]: reductions cut their items into blocks of 256 and combine the
// block results in a fixed pairwise tree (neighbours first, an odd last one carried up), so results
// are deterministic, independent of the worker count and of the data's alignment, and as accurate as
// a GPU's tree; they need not be bit-identical to the GPU's, whose order depends on its tuning policy.
// Inside a block, an addition over arithmetic values (cuda::std::plus) folds 16 interleaved lanes
// (lane j takes the block's items j, j + 16, j + 32, ... in turn), then the lanes in a fixed tree
// (lane j with lane j + 8, then j + 4, j + 2, j + 1), which vectorises and bounds the error better than
// one running sum. Every other operation folds a block left to right. A maximum or a minimum (CUB's
// cuda::maximum and cuda::minimum, or an operation declaring `static constexpr bool
// selectsGreaterOperand = true` or `selectsLesserOperand = true`: it returns one of its arguments,
// the greater (lesser) whenever they compare unequal) may skip that fold: in a block without NaN
// whose extreme value is not zero, equal items have equal bits, so the fold's result is that value
// whatever the order; any other block is folded left to right. Either way, every bit is the fold's.
#pragma once

#include "VexaEmulation/KernelLibraryCalls.h"

#include <cuda/functional>
#include <cuda/std/functional>

#include <algorithm>
#include <array>
#include <cmath>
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

namespace ReduceDetail {

constexpr int64_t itemsPerBlock = 256;
constexpr int sumLanes = 16;
/// Block results a reduction keeps on the stack rather than the heap (segments up to 16384 items).
constexpr int64_t stackPartials = 64;

template <typename Op>
struct IsPlus : std::false_type {};
template <typename T>
struct IsPlus<::cuda::std::plus<T>> : std::true_type {};

/// +1 for an operation that returns one of its two arguments, the greater whenever they compare
/// unequal and neither is NaN; -1 for the same with the lesser; 0 otherwise.
template <typename Op>
struct SelectionOf : std::integral_constant<int, 0> {};
template <typename T>
struct SelectionOf<::cuda::maximum<T>> : std::integral_constant<int, 1> {};
template <typename T>
struct SelectionOf<::cuda::minimum<T>> : std::integral_constant<int, -1> {};

template <typename Op>
constexpr int selectionOf() {
    if constexpr (requires { Op::selectsGreaterOperand; })
        return Op::selectsGreaterOperand ? 1 : 0;
    else if constexpr (requires { Op::selectsLesserOperand; })
        return Op::selectsLesserOperand ? -1 : 0;
    else
        return SelectionOf<Op>::value;
}

template <typename T>
constexpr bool isPlainNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

/// The exact identity of addition: -0 (x + -0 is x for every x, +0 and NaN payloads included).
template <typename Accumulator>
constexpr Accumulator additiveIdentity() {
    if constexpr (std::is_floating_point_v<Accumulator>)
        return Accumulator(-0.0);
    else
        return Accumulator(0);
}

/// Items base[i] of a pointer, each passed through `f` (a transform iterator's functor, or
/// ItemAsIs): blocks read them a vector at a time.
template <typename T, typename F>
struct PointerItems {
    const T *base;
    mutable F f;  // a transform iterator's functor need not be const
    auto operator()(int64_t i) const { return f(base[i]); }
};

struct ItemAsIs {
    template <typename T>
    T operator()(T x) const {
        return x;
    }
};

template <typename Load>
struct IsPointerItems : std::false_type {};
template <typename T, typename F>
struct IsPointerItems<PointerItems<T, F>> : std::true_type {};

/// 32 bytes of float or double as one vector: the width the compiler keeps in one register.
template <typename T>
struct RegisterOf;
template <>
struct RegisterOf<float> {
    typedef float type __attribute__((vector_size(32)));
};
template <>
struct RegisterOf<double> {
    typedef double type __attribute__((vector_size(32)));
};

/// Whether a block may combine its items as vectors (the vector operations then give the bits the
/// lanes' scalar operations would).
template <typename Accumulator, typename Item>
constexpr bool readsVectors = (std::is_same_v<Accumulator, float> || std::is_same_v<Accumulator, double>) &&
                              std::is_same_v<Item, Accumulator>;

template <typename Vector>
constexpr int lanesOf = int(sizeof(Vector) / sizeof(std::declval<Vector>()[0]));

template <typename Vector, typename Load, size_t... lane>
__attribute__((always_inline)) inline void readLanes(const Load &load, int64_t i, Vector &lanes,
                                                     std::index_sequence<lane...>) {
    using Lane = std::remove_cvref_t<decltype(std::declval<Vector>()[0])>;
    if constexpr (IsPointerItems<Load>::value) {
        using Raw = std::remove_cv_t<std::remove_pointer_t<decltype(load.base)>>;
        if constexpr (std::is_same_v<Raw, Lane>) {
            // Straight into a vector register; a functor that returns its argument leaves it there.
            Vector raw;
            std::memcpy(&raw, load.base + i, sizeof raw);
            lanes = Vector{load.f(static_cast<Raw>(raw[lane]))...};
        } else if constexpr (std::is_trivially_copyable_v<Raw>) {
            Raw raw[sizeof...(lane)];
            std::memcpy(static_cast<void *>(raw), load.base + i, sizeof raw);
            lanes = Vector{load.f(raw[lane])...};
        } else {
            lanes = Vector{load(i + int64_t(lane))...};
        }
    } else {
        lanes = Vector{load(i + int64_t(lane))...};
    }
}

/// Items i, i + 1, ... as the lanes of a vector. A pointer's items are copied as bytes: each is
/// aligned as the first one, whose alignment pairwiseReduce checks once (per item, the check would
/// keep the compiler from using vector loads).
template <typename Vector, typename Load>
__attribute__((always_inline)) inline void readVector(const Load &load, int64_t i, Vector &lanes) {
    readLanes(load, i, lanes, std::make_index_sequence<size_t(lanesOf<Vector>)>{});
}

/// Items [first, last) of an addition: 16 interleaved lanes, then the lanes' fixed tree.
template <typename Accumulator, typename Item, typename Load, typename Op>
Accumulator sumBlock(int64_t first, int64_t last, Load &load, Op &op) {
    Accumulator lane[sumLanes];
    int64_t i = first;
    if constexpr (readsVectors<Accumulator, Item>) {
        // The sixteen lanes as registers (two of floats, four of doubles), so the sums stay in them.
        using Register = typename RegisterOf<Accumulator>::type;
        constexpr int perRegister = lanesOf<Register>;
        constexpr int registers = sumLanes / perRegister;
        static_assert(registers == 2 || registers == 4, "sixteen lanes in two or four registers");
        const auto read = [&](int64_t at) {
            Register items;
            readVector(load, at, items);
            return items;
        };
        Register s0 = -Register{}, s1 = s0, s2 = s0, s3 = s0;  // every lane -0
        for (; i + sumLanes <= last; i += sumLanes) {
            s0 += read(i);
            s1 += read(i + perRegister);
            if constexpr (registers == 4) {
                s2 += read(i + 2 * perRegister);
                s3 += read(i + 3 * perRegister);
            }
        }
        std::memcpy(lane, &s0, sizeof s0);
        std::memcpy(lane + perRegister, &s1, sizeof s1);
        if constexpr (registers == 4) {
            std::memcpy(lane + 2 * perRegister, &s2, sizeof s2);
            std::memcpy(lane + 3 * perRegister, &s3, sizeof s3);
        }
    } else {
        for (int j = 0; j < sumLanes; ++j) lane[j] = additiveIdentity<Accumulator>();
        for (; i + sumLanes <= last; i += sumLanes)
            for (int j = 0; j < sumLanes; ++j) lane[j] = op(lane[j], load(i + j));
    }
    for (int j = 0; i < last; ++i, ++j) lane[j] = op(lane[j], load(i));
    for (int width = sumLanes / 2; width >= 1; width /= 2)
        for (int j = 0; j < width; ++j) lane[j] = op(lane[j], lane[j + width]);
    return lane[0];
}

/// Items [first, last) folded left to right.
template <typename Accumulator, typename Load, typename Op>
Accumulator foldBlock(int64_t first, int64_t last, Load &load, Op &op) {
    Accumulator value = static_cast<Accumulator>(load(first));
    for (int64_t i = first + 1; i < last; ++i) value = op(value, load(i));
    return value;
}

/// Items [first, last) of a selection whose extreme is a zero, all of them finite: the left-to-right
/// fold keeps one of the zero items (the operation returns one of its arguments, and a zero wins
/// against every other item), so when the zeros all have one sign the result is that zero. Zeros of
/// both signs are left to the fold, whose order decides between them.
template <typename Accumulator, typename Load, typename Op>
Accumulator zeroExtremeBlock(int64_t first, int64_t last, Load &load, Op &op) {
    bool positive = false, negative = false;
    for (int64_t i = first; i < last; ++i) {
        const Accumulator item = load(i);
        const bool zero = item == Accumulator(0), signed_ = std::signbit(item);
        positive |= zero & !signed_;
        negative |= zero & signed_;
    }
    if (positive && negative) return foldBlock<Accumulator>(first, last, load, op);
    return negative ? -Accumulator(0) : Accumulator(0);
}

/// Items [first, last) of a selection (`direction` +1 greatest, -1 least). Finds the extreme value
/// with plain comparisons, watching for NaN (a probe of x - x stays zero only while every item is
/// finite); when none was seen and the extreme is not zero, equal items have equal bits, so the
/// left-to-right fold would give exactly that value, whatever order the comparisons took. An extreme
/// of zero (rows of a rectifier's outputs, say) takes one more pass for the zeros' signs; NaN or an
/// infinity runs the fold.
template <int direction, typename Accumulator, typename Item, typename Load, typename Op>
Accumulator selectBlock(int64_t first, int64_t last, Load &load, Op &op) {
    const auto keep = [](auto item, auto held) {
        if constexpr (direction > 0)
            return item > held ? item : held;
        else
            return item < held ? item : held;
    };
    Accumulator result;
    Accumulator probe;  // zero while every item seen is finite
    int64_t i = first;
    if constexpr (readsVectors<Accumulator, Item>) {
        // Four registers of extremes and four of probes, so that neither chain of dependent
        // comparisons or additions holds the loop up.
        using Register = typename RegisterOf<Accumulator>::type;
        constexpr int lanes = lanesOf<Register>;
        constexpr int64_t step = 4 * lanes;
        if (last - first < step) return foldBlock<Accumulator>(first, last, load, op);
        const auto read = [&](int64_t at) {
            Register items;
            readVector(load, at, items);
            return items;
        };
        Register e0 = read(i), e1 = read(i + lanes), e2 = read(i + 2 * lanes), e3 = read(i + 3 * lanes);
        Register p0 = e0 - e0, p1 = e1 - e1, p2 = e2 - e2, p3 = e3 - e3;
        for (i += step; i + step <= last; i += step) {
            const Register x0 = read(i), x1 = read(i + lanes), x2 = read(i + 2 * lanes), x3 = read(i + 3 * lanes);
            e0 = keep(x0, e0);
            e1 = keep(x1, e1);
            e2 = keep(x2, e2);
            e3 = keep(x3, e3);
            p0 += x0 - x0;
            p1 += x1 - x1;
            p2 += x2 - x2;
            p3 += x3 - x3;
        }
        const Register extremes = keep(keep(e0, e1), keep(e2, e3));
        const Register probes = (p0 + p1) + (p2 + p3);
        result = extremes[0];
        probe = probes[0];
        for (int j = 1; j < lanes; ++j) {
            result = keep(extremes[j], result);
            probe += probes[j];
        }
    } else {
        constexpr int lanes = sumLanes;
        if (last - first < lanes) return foldBlock<Accumulator>(first, last, load, op);
        Accumulator extreme[lanes];
        Accumulator probes[lanes];
        for (int j = 0; j < lanes; ++j) {
            extreme[j] = load(first + j);
            probes[j] = extreme[j] - extreme[j];
        }
        for (i += lanes; i + lanes <= last; i += lanes)
            for (int j = 0; j < lanes; ++j) {
                const Accumulator item = load(i + j);
                extreme[j] = keep(item, extreme[j]);
                if constexpr (std::is_floating_point_v<Accumulator>) probes[j] = probes[j] + (item - item);
            }
        result = extreme[0];
        probe = probes[0];
        for (int j = 1; j < lanes; ++j) {
            result = keep(extreme[j], result);
            probe = probe + probes[j];
        }
    }
    for (; i < last; ++i) {
        const Accumulator item = load(i);
        result = keep(item, result);
        if constexpr (std::is_floating_point_v<Accumulator>) probe = probe + (item - item);
    }
    if constexpr (std::is_floating_point_v<Accumulator>) {
        if (!(probe == Accumulator(0))) return foldBlock<Accumulator>(first, last, load, op);
        if (result == Accumulator(0)) return zeroExtremeBlock<Accumulator>(first, last, load, op);
    }
    return result;
}

/// The pairwise tree over `count` block results, in place: neighbours first, an odd last one
/// carried up a level.
template <typename Accumulator, typename Op>
Accumulator reduceTree(Accumulator *partials, size_t count, Op &op) {
    while (count > 1) {
        size_t out = 0;
        for (size_t i = 0; i + 1 < count; i += 2) partials[out++] = op(partials[i], partials[i + 1]);
        if (count % 2) partials[out++] = partials[count - 1];
        count = out;
    }
    return partials[0];
}

}  // namespace ReduceDetail

/// Reduces `count` items, item i given by load(i), in the order of Note [Emulated device-wide order],
/// then combines `init` with the result. An empty range gives `init`.
template <typename Accumulator, typename Load, typename Op>
Accumulator pairwiseReduce(int64_t count, Load load, Op &op, Accumulator init) {
    using namespace ReduceDetail;
    if (count <= 0) return init;
    using Item = std::decay_t<decltype(load(int64_t(0)))>;
    constexpr bool lanesOfSums = IsPlus<std::decay_t<Op>>::value && isPlainNumber<Accumulator>;
    constexpr int selection =
        isPlainNumber<Accumulator> && std::is_same_v<Item, Accumulator> ? selectionOf<std::decay_t<Op>>() : 0;
    if constexpr (IsPointerItems<Load>::value) {
        // Items of a pointer are all aligned as the first; device code traps on a misaligned
        // typed access, and so does this reduction, once for all of them.
        using Raw = std::remove_cv_t<std::remove_pointer_t<decltype(load.base)>>;
        if (reinterpret_cast<uintptr_t>(load.base) % alignof(Raw) != 0) __builtin_trap();
    }
    const int64_t blocks = (count + itemsPerBlock - 1) / itemsPerBlock;
    const auto reduceBlock = [&](int64_t b) {
        const int64_t first = b * itemsPerBlock;
        const int64_t last = std::min(count, first + itemsPerBlock);
        if constexpr (lanesOfSums)
            return sumBlock<Accumulator, Item>(first, last, load, op);
        else if constexpr (selection != 0)
            return selectBlock<selection, Accumulator, Item>(first, last, load, op);
        else
            return foldBlock<Accumulator>(first, last, load, op);
    };
    if constexpr (std::is_default_constructible_v<Accumulator>) {
        // Short reductions (a segment, say) keep their block results on the stack.
        std::array<Accumulator, stackPartials> partials;
        if (blocks <= stackPartials) {
            for (int64_t b = 0; b < blocks; ++b) partials[static_cast<size_t>(b)] = reduceBlock(b);
            return op(init, reduceTree(partials.data(), static_cast<size_t>(blocks), op));
        }
        // Longer ones run on the kernel workers in runs of stackPartials blocks, each run reducing its
        // block results to its own subtree. The run is a power of two and runs start at its
        // multiples, so each subtree is a node of the whole pairwise tree (its odd last results are
        // carried up exactly as the whole tree carries them), and every bit of the result is the
        // same as the whole tree's.
        static_assert((stackPartials & (stackPartials - 1)) == 0, "a run of blocks must be a power of two");
        const int64_t runs = (blocks + stackPartials - 1) / stackPartials;
        std::vector<Accumulator> runResults(static_cast<size_t>(runs), init);
        runLibraryHostLoop(runs, 1, [&](int64_t begin, int64_t end) {
            std::array<Accumulator, stackPartials> results;
            for (int64_t run = begin; run < end; ++run) {
                const int64_t firstBlock = run * stackPartials;
                const int64_t runBlocks = std::min(stackPartials, blocks - firstBlock);
                for (int64_t b = 0; b < runBlocks; ++b)
                    results[static_cast<size_t>(b)] = reduceBlock(firstBlock + b);
                runResults[static_cast<size_t>(run)] = reduceTree(results.data(), static_cast<size_t>(runBlocks), op);
            }
        });
        return op(init, reduceTree(runResults.data(), runResults.size(), op));
    } else {
        // The blocks are independent, so they run on the kernel workers when there are enough of
        // them; the tree over their results stays the same, and so does every bit of the result.
        std::vector<Accumulator> partials(static_cast<size_t>(blocks), init);
        if (blocks > stackPartials) {
            runLibraryHostLoop(blocks, stackPartials, [&](int64_t begin, int64_t end) {
                for (int64_t b = begin; b < end; ++b) partials[static_cast<size_t>(b)] = reduceBlock(b);
            });
        } else {
            for (int64_t b = 0; b < blocks; ++b) partials[static_cast<size_t>(b)] = reduceBlock(b);
        }
        return op(init, reduceTree(partials.data(), partials.size(), op));
    }
}

namespace ReduceDetail {

template <typename Iterator>
constexpr bool isTransformOfPointer() {
    if constexpr (requires(const Iterator &items) {
                      items.base();
                      items.functor();
                  }) {
        using Base = std::decay_t<decltype(std::declval<const Iterator &>().base())>;
        if constexpr (std::is_pointer_v<Base>) {
            using Functor = std::decay_t<decltype(std::declval<const Iterator &>().functor())>;
            if constexpr (std::is_invocable_v<const Functor &, decltype(*std::declval<Base>())>)
                return std::is_same_v<std::decay_t<std::invoke_result_t<const Functor &, decltype(*std::declval<Base>())>>,
                                      ValueOf<Iterator>>;
        }
    }
    return false;
}

}  // namespace ReduceDetail

/// A reader of items first, first + 1, ... of `items`, each passed through `transform`:
/// reader(i) is transform(items[first + i]). A pointer, or a transform iterator over one, is read
/// through the pointer, without an iterator per item.
template <typename Iterator, typename Transform = ReduceDetail::ItemAsIs>
auto itemReader(const Iterator &items, int64_t first, Transform transform = {}) {
    if constexpr (std::is_pointer_v<Iterator>) {
        return ReduceDetail::PointerItems<std::remove_pointer_t<Iterator>, Transform>{items + first, transform};
    } else if constexpr (std::is_same_v<Transform, ReduceDetail::ItemAsIs> &&
                         ReduceDetail::isTransformOfPointer<Iterator>()) {
        const auto base = items.base();
        using Functor = std::decay_t<decltype(items.functor())>;
        return ReduceDetail::PointerItems<std::remove_pointer_t<std::decay_t<decltype(base)>>, Functor>{base + first,
                                                                                                      items.functor()};
    } else {
        return [start = items + first, transform](int64_t i) { return transform(start[i]); };
    }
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
