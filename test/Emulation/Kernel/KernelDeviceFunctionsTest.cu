// Device functions of the prelude run inside a kernel: CUDA's saturating conversions and rounding
// modes, the CUDA-only math functions, the fp16/bf16/fp8 device functions and the curand device API.
#include "KernelTestSupport.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <curand_kernel.h>

#include <cfloat>
#include <climits>
#include <cmath>

namespace {

constexpr float nan32 = std::numeric_limits<float>::quiet_NaN();

__global__ void integerConversionsKernel(long long *out) {
    int i = 0;
    // float -> int in four directions, saturating, NaN to 0
    out[i++] = __float2int_rn(2.5f);
    out[i++] = __float2int_rn(3.5f);
    out[i++] = __float2int_rn(-2.5f);
    out[i++] = __float2int_rz(-2.7f);
    out[i++] = __float2int_ru(2.1f);
    out[i++] = __float2int_rd(-2.1f);
    out[i++] = __float2int_rz(nan32);
    out[i++] = __float2int_rn(1e20f);
    out[i++] = __float2int_rd(-1e20f);
    out[i++] = __float2uint_rz(-1.5f);
    out[i++] = __float2uint_rn(4.3e9f);
    out[i++] = __float2ll_rz(1e30f) == LLONG_MAX;
    out[i++] = __float2ull_rd(-0.5f);
    out[i++] = __double2int_rz(2147483647.9);
    out[i++] = __double2uint_ru(4294967295.1);
    out[i++] = __double2ll_rn(-0.5);
    out[i++] = __float2ull_ru(nan32);
    // int -> float in four directions
    out[i++] = (long long)__int2float_rn(16777217);
    out[i++] = (long long)__int2float_rz(16777217);
    out[i++] = (long long)__int2float_ru(16777217);
    out[i++] = (long long)__int2float_rd(-16777217);
    out[i++] = (long long)__ll2float_ru((1ll << 40) + 1) - (1ll << 40);
    // fp16 / bf16 device conversions
    out[i++] = __half2int_rn(__float2half(2.5f));
    out[i++] = __half2int_ru(__float2half(-2.25f));
    out[i++] = __half2uint_rd(__float2half(-3.0f));
    out[i++] = __bfloat162int_rd(__float2bfloat16(-1.5f));
    out[i++] = __bfloat162short_rn(__float2bfloat16(1e9f));
    out[i++] = (long long)__bfloat162float(__int2bfloat16_ru(257));
    out[i++] = (long long)__bfloat162float(__int2bfloat16_rz(259));
    // fp8
    out[i++] = __nv_cvt_float_to_fp8(1000.0f, __NV_SATFINITE, __NV_E4M3);
    out[i++] = __nv_cvt_float_to_fp8(70000.0f, __NV_NOSAT, __NV_E5M2);
    out[i++] = __nv_cvt_float_to_fp8(nan32, __NV_NOSAT, __NV_E5M2);
    out[i++] = (long long)float(__nv_fp8_e4m3(1.0f)) * 1000 + __nv_fp8_e4m3(1.0f).__x;
}

TEST(KernelDeviceFunctionsTest, IntegerConversionsSaturateAndRoundAsCudaDoes) {
    const std::vector<long long> expected = {
        2, 4, -2, -2, 3, -3, 0, INT_MAX, INT_MIN, 0, UINT_MAX, 1, 0, INT_MAX, UINT_MAX, 0, 0,
        16777216, 16777216, 16777218, -16777218, 1ll << 17,
        2, -2, 0, -2, SHRT_MAX, 258, 258,
        0x7e, 0x7c, 0x7f, 1000 + 0x38};
    KernelTest::GuardedBuffer<long long> out(expected.size(), -12345);
    vexaLaunch(integerConversionsKernel, dim3(1), dim3(1), 0, nullptr, out.data());
    KernelTest::synchronize();
    const std::vector<long long> got = out.download();
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "case " << i;
    EXPECT_TRUE(out.guardsIntact());
}

__global__ void floatingFunctionsKernel(float *out) {
    int i = 0;
    out[i++] = __fadd_rd(1.0f, 1e-8f);
    out[i++] = __fadd_ru(1.0f, 1e-8f);
    out[i++] = __fadd_rz(-1.0f, -1e-8f);
    out[i++] = __fmul_ru(1.0f + FLT_EPSILON, 1.0f + FLT_EPSILON);
    out[i++] = __fmul_rd(1.0f + FLT_EPSILON, 1.0f + FLT_EPSILON);
    out[i++] = __fdiv_ru(1.0f, 3.0f);
    out[i++] = __fdiv_rd(1.0f, 3.0f);
    out[i++] = __fsqrt_rd(2.0f);
    out[i++] = __fsqrt_ru(2.0f);
    out[i++] = __fmaf_rz(1.0f + FLT_EPSILON, 1.0f - FLT_EPSILON, 0.0f);
    out[i++] = __saturatef(nan32);
    out[i++] = __saturatef(1.5f);
    out[i++] = __saturatef(-0.25f);
    out[i++] = rsqrtf(4.0f);
    out[i++] = exp10f(2.0f);
    out[i++] = normcdff(0.0f);
    out[i++] = normcdff(1.959963985f);
    out[i++] = erfinvf(erff(0.3f));
    out[i++] = erfcf(erfcinvf(1e-30f)) * 1e30f;
    out[i++] = erfcxf(0.0f);
    out[i++] = erfcxf(30.0f) * 30.0f * 1.7724538509f;
    out[i++] = normcdfinvf(0.975f);
    float s = 0, c = 0;
    sincospif(0.5f, &s, &c);
    out[i++] = s;
    out[i++] = c;
    out[i++] = sinpif(1.0f);
    out[i++] = 1.0f / sinpif(-2.0f);  // -0 gives -inf
    out[i++] = cospif(1.0f);
    out[i++] = __fdividef(1.0f, 4.0f);
    out[i++] = __int_as_float(0x3f800000);
    out[i++] = float(__float_as_uint(-0.0f) == 0x80000000u);
    out[i++] = __half2float(htanh(__float2half(0.5f)));
    out[i++] = __low2float(h2exp(__floats2half2_rn(1.0f, 0.0f)));
    out[i++] = __high2float(h2sqrt(__floats2half2_rn(1.0f, 9.0f)));
    // (1 + 2^-10)(1 - 2^-10) - 1 = -2^-20 when fused; rounding the product first would give 0.
    out[i++] = __half2float(__hfma(__float2half(1.0f + 1.0f / 1024), __float2half(1.0f - 1.0f / 1024), __float2half(-1.0f)));
    out[i++] = __high2float(__hfma2(__floats2half2_rn(1, 3), __floats2half2_rn(2, 4), __floats2half2_rn(1, 1)));
    out[i++] = __bfloat162float(hlog(__float2bfloat16(1.0f)));
    out[i++] = __half2float(hrint(__float2half(2.5f)));
    out[i++] = __half2float(__hfma_sat(__float2half(2.0f), __float2half(2.0f), __float2half(0.0f)));
}

TEST(KernelDeviceFunctionsTest, FloatingIntrinsicsAndCudaOnlyMath) {
    const float third = 1.0f / 3.0f, root2 = std::sqrt(2.0f);
    struct Expect { float value; float tolerance; };
    const std::vector<Expect> expected = {
        {1.0f, 0}, {std::nextafter(1.0f, 2.0f), 0}, {-1.0f, 0},
        {1.0f + 3 * FLT_EPSILON, 0}, {1.0f + 2 * FLT_EPSILON, 0},
        {third > 1.0f / 3.0 ? third : std::nextafter(third, 1.0f), 0}, {third < 1.0f / 3.0 ? third : std::nextafter(third, 0.0f), 0},
        {double(root2) < std::sqrt(2.0) ? root2 : std::nextafter(root2, 0.0f), 0},
        {double(root2) > std::sqrt(2.0) ? root2 : std::nextafter(root2, 2.0f), 0},
        {std::nextafter(1.0f, 0.0f), 0},
        {0.0f, 0}, {1.0f, 0}, {0.0f, 0}, {0.5f, 0}, {100.0f, 0}, {0.5f, 0}, {0.975f, 1e-6f},
        {0.3f, 1e-6f}, {1.0f, 1e-5f}, {1.0f, 0}, {1.0f - 1.0f / 1800.0f, 1e-5f}, {1.959964f, 1e-5f},
        {1.0f, 0}, {0.0f, 0}, {0.0f, 0}, {-INFINITY, 0}, {-1.0f, 0}, {0.25f, 0}, {1.0f, 0}, {1.0f, 0},
        {std::tanh(0.5f), 1e-3f}, {std::exp(1.0f), 2e-3f}, {3.0f, 0}, {-1.0f / (1024 * 1024), 0}, {13.0f, 0},
        {0.0f, 0}, {2.0f, 0}, {1.0f, 0}};
    KernelTest::GuardedBuffer<float> out(expected.size(), -7.0f);
    vexaLaunch(floatingFunctionsKernel, dim3(1), dim3(1), 0, nullptr, out.data());
    KernelTest::synchronize();
    const std::vector<float> got = out.download();
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].tolerance == 0) EXPECT_EQ(got[i], expected[i].value) << "case " << i;
        else EXPECT_NEAR(got[i], expected[i].value, expected[i].tolerance) << "case " << i;
    }
}

/// The round-to-nearest arithmetic intrinsics, each result used by the next operation, where contracting
/// a product with a following sum would change the answer.
__global__ void roundedToNearestKernel(const float *in, float *out, double *outDouble) {
    const float a = in[0], c = in[1];  // a = 1 + 2^-12, c = -(1 + 2^-11)
    // a * a = 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11 (a tie, to even): the sum is then 0, fused 2^-24.
    out[0] = __fadd_rn(__fmul_rn(a, a), c);
    out[1] = __fmaf_rn(a, a, c);
    out[2] = __fsub_rn(__fmul_rn(a, a), -c);
    out[3] = __fdiv_rn(1.0f, 3.0f);
    out[4] = __frcp_rn(3.0f);
    out[5] = __fsqrt_rn(2.0f);
    const double d = in[2];  // 2^-53
    outDouble[0] = __dadd_rn(1.0, d);  // a tie: stays 1
    outDouble[1] = __dadd_ru(1.0, d);
    outDouble[2] = __fma_rn(1.0 + 2 * d, 1.0 + 2 * d, -(1.0 + 4 * d));
    outDouble[3] = __dadd_rn(__dmul_rn(1.0 + 2 * d, 1.0 + 2 * d), -(1.0 + 4 * d));
}

TEST(KernelDeviceFunctionsTest, RoundedToNearestArithmeticIsSeparatelyRounded) {
    const float a = 1.0f + 1.0f / 4096, c = -(1.0f + 1.0f / 2048);
    const double d = std::ldexp(1.0, -53);
    KernelTest::GuardedBuffer<float> in(std::vector<float>{a, c, static_cast<float>(d)});
    KernelTest::GuardedBuffer<float> out(6, -7.0f);
    KernelTest::GuardedBuffer<double> outDouble(4, -7.0);
    vexaLaunch(roundedToNearestKernel, dim3(1), dim3(1), 0, nullptr, static_cast<const float *>(in.data()), out.data(),
               outDouble.data());
    KernelTest::synchronize();
    const volatile float three = 3.0f, two = 2.0f;  // computed here, at run time, in the default mode
    EXPECT_EQ(out.download(), (std::vector<float>{0.0f, std::ldexp(1.0f, -24), 0.0f, 1.0f / three, 1.0f / three,
                                                  std::sqrt(two)}));
    EXPECT_EQ(outDouble.download(), (std::vector<double>{1.0, 1.0 + 2 * d, 4 * d * d, 0.0}));
}

// The random fill's pattern: one XORWOW state per thread, subsequence = the thread's first element.
__global__ void randomKernel(float *uniform, float *normal, unsigned *raw, float *philoxUniform,
                             unsigned long long seed) {
    const unsigned first = blockIdx.x * blockDim.x + threadIdx.x;
    curandState state;
    curand_init(seed, first, 0, &state);
    uniform[first] = curand_uniform(&state);
    normal[first] = curand_normal(&state);
    raw[first] = curand(&state);
    curandStatePhilox4_32_10_t philox;
    curand_init(seed, first, 0, &philox);
    philoxUniform[first] = curand_uniform(&philox);
}

TEST(KernelCurandTest, DeviceApiMatchesTheSameCallsOnTheHost) {
    const unsigned blocks = 16, threads = 256, n = blocks * threads;
    KernelTest::GuardedBuffer<float> uniform(n), normal(n), philoxUniform(n);
    KernelTest::GuardedBuffer<unsigned> raw(n);
    const unsigned long long seed = 0x1234abcdull;
    vexaLaunch(randomKernel, dim3(blocks), dim3(threads), 0, nullptr, uniform.data(), normal.data(), raw.data(),
               philoxUniform.data(), seed);
    KernelTest::synchronize();
    const std::vector<float> u = uniform.download(), z = normal.download(), p = philoxUniform.download();
    const std::vector<unsigned> r = raw.download();
    double mean = 0, meanNormal = 0, varianceNormal = 0;
    for (unsigned i = 0; i < n; ++i) {
        ASSERT_GT(u[i], 0.0f);
        ASSERT_LE(u[i], 1.0f);
        ASSERT_GT(p[i], 0.0f);
        ASSERT_LE(p[i], 1.0f);
        mean += u[i];
        meanNormal += z[i];
        varianceNormal += double(z[i]) * z[i];
    }
    EXPECT_NEAR(mean / n, 0.5, 0.02);
    EXPECT_NEAR(meanNormal / n, 0.0, 0.05);
    EXPECT_NEAR(varianceNormal / n, 1.0, 0.05);
    for (unsigned i : {0u, 1u, 777u, n - 1}) {  // the toolkit's generator called directly
        curandState state;
        curand_init(seed, i, 0, &state);
        const float hostUniform = curand_uniform(&state);
        const float hostNormal = curand_normal(&state);
        EXPECT_EQ(r[i], curand(&state)) << i;
        EXPECT_NEAR(z[i], hostNormal, 1e-6f) << i;  // contraction may differ between the two inlined copies
        curandStatePhilox4_32_10_t philox;
        curand_init(seed, i, 0, &philox);
        EXPECT_EQ(u[i], hostUniform) << i;
        EXPECT_EQ(p[i], curand_uniform(&philox)) << i;
    }
    EXPECT_NE(r[0], r[1]);
}

}  // namespace
