// Helpers of the scan tests: the four element types, GPU tensors with guard elements, workspaces,
// and host references of scans and arg-scans over a list of segments (plain scans are one segment).
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/DeviceTensors.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Cub/CubScan.h"

#include <gtest/gtest.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ScanTest {

using namespace VexaImplementation;

// Only the types named here get a dtype of their own; any other T falls through to UINT32.
// unsigned long is listed for 64-bit segment offsets, not as a scanned element type.
template <typename T>
constexpr DataType dataTypeOf() {
    if constexpr (std::is_same_v<T, float>)
        return DataType::FP32;
    else if constexpr (std::is_same_v<T, __half>)
        return DataType::FP16;
    else if constexpr (std::is_same_v<T, __nv_bfloat16>)
        return DataType::BF16;
    else if constexpr (std::is_same_v<T, unsigned long>)
        return DataType::UINT64;
    else
        return DataType::UINT32;
}

template <typename T>
const char *typeName() {
    if constexpr (std::is_same_v<T, float>)
        return "fp32";
    else if constexpr (std::is_same_v<T, __half>)
        return "fp16";
    else if constexpr (std::is_same_v<T, __nv_bfloat16>)
        return "bf16";
    else
        return "uint32";
}

// Carries a type as an ordinary argument, so a generic lambda can recover it with
// decltype(tag)::Type and needs no explicit template argument.
template <typename T>
struct Tag {
    using Type = T;
};

/// Calls f(Tag<T>{}) for fp32, fp16, bf16 and uint32.
template <typename F>
void forEachScanType(F &&f) {
    f(Tag<float>{});
    f(Tag<__half>{});
    f(Tag<__nv_bfloat16>{});
    f(Tag<unsigned int>{});
}

// Exact for the three floating types, but a float holds only 24 significant bits, so large
// unsigned values are rounded. Unsigned elements are therefore compared natively, and their
// widened form serves only for failure messages.
template <typename T>
float widen(T v) {
    if constexpr (std::is_same_v<T, __half>)
        return __half2float(v);
    else if constexpr (std::is_same_v<T, __nv_bfloat16>)
        return __bfloat162float(v);
    else
        return static_cast<float>(v);
}

// Rounds to nearest even for the 16-bit types. For unsigned int the cast is defined only when the
// value fits, so the callers here pass just 0 and 1 and build large unsigned patterns separately.
template <typename T>
T narrow(float v) {
    if constexpr (std::is_same_v<T, __half>)
        return __float2half_rn(v);
    else if constexpr (std::is_same_v<T, __nv_bfloat16>)
        return __float2bfloat16_rn(v);
    else if constexpr (std::is_same_v<T, float>)
        return v;
    else
        return static_cast<unsigned int>(v);
}

template <typename T>
uint32_t bitsOf(T v) {
    // Zeroed first because a 16-bit T fills only two of the four bytes; the rest would otherwise
    // be indeterminate and equal values could compare unequal.
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof(T));
    return bits;
}

template <typename T>
bool isNan(T v) {
    if constexpr (std::is_same_v<T, unsigned int>)
        return false;
    else
        return std::isnan(widen(v));
}

/// Equal bits, or both NaN.
template <typename T>
bool sameValue(T a, T b) {
    // Bits are compared, not values, so 0.0f and -0.0f count as different, while two NaNs with
    // different payloads count as equal.
    return bitsOf(a) == bitsOf(b) || (isNan(a) && isNan(b));
}

// An exclusive reference scan writes this value at the first visited position of every non-empty
// segment, so it has to match bit for bit what the GPU scans write there, not merely act as a
// neutral operand.
template <typename T>
T identityOf(CubScanOp op) {
    const float inf = std::numeric_limits<float>::infinity();
    switch (op) {
        case CubScanOp::Sum:
            return narrow<T>(0.0f);
        case CubScanOp::Product:
            return narrow<T>(1.0f);
        case CubScanOp::Min:
            // Infinity has no unsigned counterpart, so the largest value takes its place; nothing
            // compares greater than it.
            if constexpr (std::is_same_v<T, unsigned int>) return 0xFFFFFFFFu;
            else return narrow<T>(inf);
        case CubScanOp::Max:
        default:
            if constexpr (std::is_same_v<T, unsigned int>) return 0u;
            else return narrow<T>(-inf);
    }
}

/// One combination in T's own precision; Min and Max keep the left operand on ties, and a NaN on
/// either side wins (the left one first).
template <typename T>
T combine(CubScanOp op, T a, T b) {
    if (op == CubScanOp::Max || op == CubScanOp::Min) {
        // NaN is handled before any comparison because an ordered comparison with NaN is false,
        // which would return a and lose a NaN held in b.
        if (isNan(a)) return a;
        if (isNan(b)) return b;
        if constexpr (std::is_same_v<T, unsigned int>)
            return (op == CubScanOp::Max ? a < b : b < a) ? b : a;
        else
            return (op == CubScanOp::Max ? widen(a) < widen(b) : widen(b) < widen(a)) ? b : a;
    }
    // Unsigned arithmetic wraps modulo 2^32. The floating types are rounded back to T after each
    // step, so no extra precision builds up: in fp16, 2048 + 1 gives 2048 again.
    if constexpr (std::is_same_v<T, unsigned int>)
        return op == CubScanOp::Sum ? a + b : a * b;
    else
        return op == CubScanOp::Sum ? narrow<T>(widen(a) + widen(b)) : narrow<T>(widen(a) * widen(b));
}

/// Half-open ranges of positions; each is scanned on its own.
using Segments = std::vector<std::pair<uint64_t, uint64_t>>;

/// The expected output: `before` where no segment writes, the scan inside every segment.
template <typename T>
std::vector<T> referenceScan(const std::vector<T> &in, const std::vector<T> &before, const Segments &segments,
                             CubScanOp op, CubScanMode mode, CubScanDirection direction) {
    std::vector<T> out = before;
    for (auto [b, e] : segments) {
        // Empty and inverted ranges write nothing, so they leave `before` visible in the result.
        if (b >= e) continue;
        // Signed positions let a reverse walk over a segment that starts at 0 step to -1 and end
        // the loop; an unsigned index would wrap instead.
        const int64_t first = direction == CubScanDirection::Forward ? int64_t(b) : int64_t(e) - 1;
        const int64_t step = direction == CubScanDirection::Forward ? 1 : -1;
        T running = identityOf<T>(op);
        bool started = mode == CubScanMode::Exclusive;
        for (int64_t i = first; i >= int64_t(b) && i < int64_t(e); i += step) {
            if (mode == CubScanMode::Exclusive) {
                // Stored before in[i] is folded in, so in[i] first shows at the next visited
                // position. Sum over {3, 4, 5} gives 0, 3, 7 forward and 9, 5, 0 in reverse.
                out[i] = running;
                running = combine(op, running, in[i]);
            } else {
                // The first element is taken as it is instead of being combined with the identity,
                // which could change its bits: 0.0f + -0.0f gives 0.0f.
                running = started ? combine(op, running, in[i]) : in[i];
                started = true;
                out[i] = running;
            }
        }
    }
    return out;
}

/// The expected indices of an arg-scan: a later element wins only when strictly better, or when it
/// is the first NaN; `uncovered` where no segment writes.
template <typename T>
std::vector<uint32_t> referenceArgScan(const std::vector<T> &in, const std::vector<uint32_t> &uncovered,
                                       const Segments &segments, CubArgScanOp op, CubScanMode mode,
                                       CubScanDirection direction) {
    const CubScanOp valueOp = op == CubArgScanOp::Min ? CubScanOp::Min : CubScanOp::Max;
    std::vector<uint32_t> out = uncovered;
    for (auto [b, e] : segments) {
        if (b >= e) continue;
        const int64_t first = direction == CubScanDirection::Forward ? int64_t(b) : int64_t(e) - 1;
        const int64_t step = direction == CubScanDirection::Forward ? 1 : -1;
        // In exclusive mode the identity is a real opponent: an element equal to it is not
        // strictly better, so a leading unsigned 0 under Max leaves the no-element index in place.
        // Inclusive mode takes its first element unconditionally.
        T best = identityOf<T>(valueOp);
        uint32_t bestIndex = cubArgScanNoElementIndex;
        bool started = mode == CubScanMode::Exclusive;
        for (int64_t i = first; i >= int64_t(b) && i < int64_t(e); i += step) {
            auto better = [&](T candidate) {
                // Once a NaN is best nothing replaces it, not even another NaN, so the index stays
                // at the first NaN met in scan order.
                if (isNan(best)) return false;
                if (isNan(candidate)) return true;
                return valueOp == CubScanOp::Max ? widen(best) < widen(candidate) : widen(candidate) < widen(best);
            };
            // Compares unsigned elements without a detour through float, where 16777217 and
            // 16777216 would tie. The constexpr branch is there because the lambda is instantiated
            // for the floating types too.
            auto betterUnsigned = [&](T candidate) {
                if constexpr (std::is_same_v<T, unsigned int>)
                    return valueOp == CubScanOp::Max ? best < candidate : candidate < best;
                return false;
            };
            const bool replaces = std::is_same_v<T, unsigned int> ? betterUnsigned(in[i]) : better(in[i]);
            if (mode == CubScanMode::Exclusive) {
                out[i] = bestIndex;
                if (replaces) best = in[i], bestIndex = uint32_t(i);
            } else {
                if (!started || replaces) best = in[i], bestIndex = uint32_t(i);
                started = true;
                out[i] = bestIndex;
            }
        }
    }
    return out;
}

/// Deterministic test values of T whose sums and products stay exact in every type: small integers
/// for sums, powers of two for products, and repeated values so that ties occur.
template <typename T>
std::vector<T> testValues(uint64_t n, uint64_t seed, CubScanOp op) {
    std::vector<T> v(n);
    // The added constant gives seed 0 a non-zero state; the xorshift steps below would never leave
    // a state of zero.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
    for (uint64_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const int pick = int(x % 5);
        if constexpr (std::is_same_v<T, unsigned int>) {
            // Products draw from 1, 2 and 3. Otherwise the values are 0 to 6, and pick 4 scales
            // them into the upper bits: 3 becomes 0x90000000, which a signed comparison would
            // misorder, and 6 wraps to 0x20000000.
            v[i] = op == CubScanOp::Product ? (pick == 0 ? 3u : 1u + pick % 2) : uint32_t(x % 7) * (pick == 4 ? 0x30000000u : 1u);
        } else {
            const float sums[5] = {-1.0f, 0.0f, 1.0f, 2.0f, -2.0f};
            const float products[5] = {1.0f, -1.0f, 2.0f, 0.5f, 1.0f};
            v[i] = narrow<T>(op == CubScanOp::Product ? products[pick] : sums[pick]);
        }
    }
    return v;
}

// Fill for plain-scan outputs, so that a position the scan must leave alone can be recognised. The
// unsigned case has its own pattern because -77 does not fit that type.
template <typename T>
T sentinel() {
    if constexpr (std::is_same_v<T, unsigned int>)
        return 0xA5A5A5A5u;
    else
        return narrow<T>(-77.0f);
}

template <typename T>
Tensor upload(const std::vector<T> &values) {
    return VexaTest::deviceTensor(dataTypeOf<T>(), {values.size()}, values);
}

template <typename T>
std::vector<T> download(const Tensor &tensor) {
    return VexaTest::readTensor<T>(tensor);
}

// The dtype has to be UINT8, since the scans refuse a workspace of another dtype; the element
// count is then also the byte count.
inline Tensor workspace(uint64_t bytes) {
    return Tensor(VexaTest::gpu0(), TensorDescriptor(DataType::UINT8, {bytes}));
}

template <typename T>
void expectSameValues(const std::vector<T> &expected, const std::vector<T> &actual, const std::string &context) {
    // A size mismatch returns from this helper only, before the loop could index past the shorter
    // vector; the calling test goes on with its next combination.
    ASSERT_EQ(expected.size(), actual.size()) << context;
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(sameValue(expected[i], actual[i]))
            << context << " at " << i << ": expected " << widen(expected[i]) << " (0x" << std::hex
            << bitsOf(expected[i]) << "), got " << widen(actual[i]) << " (0x" << bitsOf(actual[i]) << std::dec << ")";
}

// Passes only when the call throws Exception with exactly this text. Returning normally is
// recorded as a failure, and an exception of an unrelated type is not caught here.
template <typename Exception = std::invalid_argument>
void expectThrowWith(const std::function<void()> &call, const std::string &message) {
    try {
        call();
        ADD_FAILURE() << "expected: " << message;
    } catch (const Exception &e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

inline std::string describe(CubScanMode mode, CubScanDirection direction) {
    return std::string(mode == CubScanMode::Inclusive ? "inclusive" : "exclusive") +
           (direction == CubScanDirection::Forward ? " forward" : " reverse");
}

constexpr CubScanOp allScanOps[] = {CubScanOp::Sum, CubScanOp::Min, CubScanOp::Max, CubScanOp::Product};
constexpr CubScanMode allModes[] = {CubScanMode::Exclusive, CubScanMode::Inclusive};
constexpr CubScanDirection allDirections[] = {CubScanDirection::Forward, CubScanDirection::Reverse};
constexpr CubArgScanOp allArgOps[] = {CubArgScanOp::Min, CubArgScanOp::Max};

/// GPU 0 and a stream on it.
class ScanFixture : public ::testing::Test {
   protected:
    // GoogleTest builds a new fixture for each test, so this runs before every test body and
    // replaces the default-constructed stream.
    void SetUp() override { stream = Stream(0); }
    Stream stream;
};

}  // namespace ScanTest
