// The pitched and payload-transpose reductions: each launcher on hand-made geometries against an
// fp32 host fold (values on a grid of 1/8, so every sum is exact whatever the lanes' order), at
// its lane-width and tile boundaries, with the geometry refusals of both.
#include "RowReductionKernelSupport.h"

#include "Utilities/TensorOperations/Cub/CubReductionViewLayouts.cuh"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

using namespace VexaImplementation;
using namespace VexaImplementation::CubReductionKernels;
using namespace RowReductionKernelSupport;

namespace {

constexpr float outputScale = 0.5f;

/// `n` grid values of 1/8 in [-4, 4), a NaN at `nanAt` unless it is past the end.
std::vector<float> gridValues(uint64_t n, uint64_t nanAt = ~0ull) {
    std::vector<float> v(n);
    for (uint64_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(static_cast<int64_t>((i * 2654435761ull) % 64) - 32) / 8.0f;
    if (nanAt < n)
        v[nanAt] = NAN;
    return v;
}

/// Device copy of `values` as T, and an fp32 output of `outputs` elements plus a guard.
template <typename T>
struct Buffers {
    T *input = nullptr;
    float *output = nullptr;
    uint64_t outputs;
    Buffers(const std::vector<float> &values, uint64_t outputs) : outputs(outputs) {
        std::vector<T> host(values.size());
        for (size_t i = 0; i < values.size(); ++i)
            host[i] = fromFloat<T>(values[i]);
        EXPECT_EQ(cudaMalloc(&input, host.size() * sizeof(T) + 1), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(input, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
        EXPECT_EQ(cudaMalloc(&output, (outputs + 16) * 4), cudaSuccess);
        EXPECT_EQ(cudaMemset(output, 0x5A, (outputs + 16) * 4), cudaSuccess);
    }
    ~Buffers() {
        cudaFree(input);
        cudaFree(output);
    }
    std::vector<float> result() const {
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        std::vector<float> got(outputs + 16);
        EXPECT_EQ(cudaMemcpy(got.data(), output, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
        for (uint64_t i = outputs; i < got.size(); ++i) {
            uint32_t bits;
            std::memcpy(&bits, &got[i], 4);
            EXPECT_EQ(bits, 0x5A5A5A5Au) << "written past the output at " << i;
        }
        got.resize(outputs);
        return got;
    }
};

void expectSame(float v, float want, const std::string &where) {
    ASSERT_TRUE(std::memcmp(&v, &want, 4) == 0 || (std::isnan(v) && std::isnan(want)))
        << where << ": " << v << " vs " << want;
}

CubReductionGeometry pitchedGeometry(uint64_t outer, uint64_t reduction, uint64_t inner, uint64_t outerPitch,
                                     uint64_t reductionPitch) {
    CubReductionGeometry g;
    g.path = CubReductionPath::TiledFixedSegment;
    g.outer_size = outer, g.reduction_size = reduction, g.inner_size = inner;
    g.output_outer_stride = inner, g.output_inner_stride = 1;
    g.pitched_tiled = CubReductionPitchedTiledGeometry{outer, reduction, inner, outerPitch, reductionPitch};
    return g;
}

CubReductionGeometry payloadGeometry(uint64_t a, uint64_t reduction, uint64_t b, uint64_t payload) {
    CubReductionGeometry g;
    g.path = CubReductionPath::TiledFixedSegment;
    g.reduction_size = reduction;
    CubReductionPayloadTransposeTiledGeometry t;
    t.a_size = a, t.reduction_size = reduction, t.b_size = b, t.payload_size = payload;
    g.payload_transpose_tiled = t;
    return g;
}

template <typename T>
void checkPitched(uint64_t outer, uint64_t reduction, uint64_t inner, uint64_t gap, Operation operation) {
    SCOPED_TRACE(::testing::Message() << sizeof(T) << "-byte pitched " << outer << "x" << reduction << "x" << inner
                                      << " op " << static_cast<int>(operation));
    // Gaps between runs and between outer indices that no lane may read.
    const uint64_t reductionPitch = inner + gap, outerPitch = reduction * reductionPitch + 2 * gap + 1;
    const std::vector<float> values = gridValues(outer * outerPitch + 1, operation == Operation::SumOfMagnitudes
                                                                             ? ~0ull
                                                                             : outerPitch + reductionPitch + 1);
    std::vector<float> marked = values;
    for (uint64_t i = 0; i < marked.size(); ++i) {
        const uint64_t inRow = i % outerPitch;
        if (i / outerPitch >= outer || inRow >= reduction * reductionPitch || inRow % reductionPitch >= inner)
            marked[i] = NAN;  // a gap: a read of it would show as a NaN result
    }
    Buffers<T> b(marked, outer * inner);
    withOperation(operation, [&](auto op, float initial, auto pre) {
        launchPitchedTiledFixedSegmentReduction<T>(b.input, b.output, 11,
                                                   pitchedGeometry(outer, reduction, inner, outerPitch, reductionPitch),
                                                   op, initial, pre, IdentityFp32{}, outputScale, nullptr);
    });
    const std::vector<float> got = b.result();
    for (uint64_t o = 0; o < outer; ++o)
        for (uint64_t c = 0; c < inner; ++c) {
            float a = identityOf(operation);
            for (uint64_t k = 0; k < reduction; ++k)
                a = hostFold(operation, a, toFloat(fromFloat<T>(values[o * outerPitch + k * reductionPitch + c])));
            expectSame(got[o * inner + c], a * outputScale, std::to_string(o) + "," + std::to_string(c));
        }
}

template <typename T>
void checkPayload(uint64_t A, uint64_t R, uint64_t B, uint64_t P, Operation operation) {
    SCOPED_TRACE(::testing::Message() << sizeof(T) << "-byte payload A=" << A << " R=" << R << " B=" << B
                                      << " P=" << P << " op " << static_cast<int>(operation));
    const std::vector<float> values =
        gridValues(A * R * B * P, operation == Operation::SumOfMagnitudes ? ~0ull : A * R * B * P / 2);
    Buffers<T> b(values, B * A * P);
    withOperation(operation, [&](auto op, float initial, auto pre) {
        launchPayloadTranspose32x33Reduction<T>(b.input, b.output, 11, payloadGeometry(A, R, B, P), op, initial, pre,
                                                IdentityFp32{}, outputScale, nullptr);
    });
    const std::vector<float> got = b.result();
    for (uint64_t bi = 0; bi < B; ++bi)
        for (uint64_t a = 0; a < A; ++a)
            for (uint64_t p = 0; p < P; ++p) {
                float v = identityOf(operation);
                for (uint64_t k = 0; k < R; ++k)
                    v = hostFold(operation, v, toFloat(fromFloat<T>(values[((a * R + k) * B + bi) * P + p])));
                expectSame(got[(bi * A + a) * P + p], v * outputScale,
                           std::to_string(bi) + "," + std::to_string(a) + "," + std::to_string(p));
            }
}

template <typename Launch>
void expectLogicError(const std::string &message, Launch &&launch) {
    try {
        launch();
        ADD_FAILURE() << "expected: " << message;
    } catch (const std::logic_error &e) {
        EXPECT_EQ(e.what(), message);
    }
}

}  // namespace

TEST(ViewLayoutReduction, PitchedRowsAtEveryLaneWidth) {
    // W = 1, R = 100: 32 lanes per component; W = 3, R = 5: 4 (not 8), components 3 to 7 of each
    // warp idle; W = 2, R = 1 and R = 0: one lane; W = 40, R = 1000: one lane, two row lanes per
    // outer index; W = 9..16 and 5..8: 2 and 4 lanes; 70 outer indices loop over the blocks.
    checkPitched<float>(5, 100, 1, 3, Operation::SumOfMagnitudes);
    checkPitched<float>(7, 5, 3, 2, Operation::Maximum);
    checkPitched<__half>(4, 1, 2, 1, Operation::Minimum);
    checkPitched<float>(4, 0, 2, 1, Operation::Maximum);
    checkPitched<__nv_bfloat16>(3, 1000, 40, 5, Operation::SumOfMagnitudes);
    checkPitched<__nv_fp8_e4m3>(70, 9, 12, 4, Operation::SumOfMagnitudes);
    checkPitched<__nv_fp8_e5m2>(6, 20, 7, 3, Operation::Maximum);
}

TEST(ViewLayoutReduction, PayloadTransposeTiles) {
    // A = 100, P = 3, B = 2: 4 a-tiles, the last with 4 rows written as 12 consecutive outputs;
    // A = 33 with a payload of 1; payloads of 32 and 33 around one tile; an empty reduction.
    checkPayload<float>(100, 3, 2, 3, Operation::SumOfMagnitudes);
    checkPayload<__half>(33, 4, 3, 1, Operation::Maximum);
    checkPayload<__nv_bfloat16>(40, 2, 2, 32, Operation::Minimum);
    checkPayload<__nv_fp8_e4m3>(5, 3, 4, 33, Operation::SumOfMagnitudes);
    checkPayload<float>(3, 0, 2, 5, Operation::Maximum);
}

TEST(ViewLayoutReduction, GeometryRefusals) {
    const std::string pitched = "Pitched tiled CUB reduction requires natural dense retained-output geometry.";
    const std::string exclusive = "VIEW-DIRECT-2B requires exclusive payload-transpose tiled geometry.";
    const std::string inconsistent = "VIEW-DIRECT-2B payload-transpose geometry is internally inconsistent.";
    const auto runPitched = [](CubReductionGeometry g) {
        return [g] {
            launchPitchedTiledFixedSegmentReduction<float>(nullptr, nullptr, 11, g, PlusFp32{}, 0.0f, IdentityFp32{},
                                                           IdentityFp32{}, 1.0f, nullptr);
        };
    };
    const auto runPayload = [](CubReductionGeometry g) {
        return [g] {
            launchPayloadTranspose32x33Reduction<float>(nullptr, nullptr, 11, g, PlusFp32{}, 0.0f, IdentityFp32{},
                                                        IdentityFp32{}, 1.0f, nullptr);
        };
    };
    CubReductionGeometry g = pitchedGeometry(4, 3, 5, 40, 8);
    g.pitched_tiled.reset();
    expectLogicError(pitched, runPitched(g));
    g = pitchedGeometry(4, 3, 5, 40, 8);
    g.output_outer_stride = 1, g.output_inner_stride = 4;
    expectLogicError(pitched, runPitched(g));
    for (int flag : {0, 1}) {
        g = pitchedGeometry(4, 3, 5, 40, 8);
        g.transposed_output[flag] = true;
        expectLogicError(pitched, runPitched(g));
    }

    g = payloadGeometry(4, 3, 2, 5);
    g.pitched_tiled = CubReductionPitchedTiledGeometry{};
    expectLogicError(exclusive, runPayload(g));
    expectLogicError(exclusive, runPayload(pitchedGeometry(4, 3, 5, 40, 8)));
    expectLogicError(inconsistent, runPayload(payloadGeometry(1, 3, 2, 5)));
    expectLogicError(inconsistent, runPayload(payloadGeometry(4, 3, 1, 5)));
    expectLogicError(inconsistent, runPayload(payloadGeometry(4, 3, 2, 0)));
    g = payloadGeometry(4, 3, 2, 5);
    g.reduction_size = 4;
    expectLogicError(inconsistent, runPayload(g));
}
