// Golden canonical texts. They are a stored format (cache keys and saved hashes): a change here is a
// format change, never a test update.
#pragma once

namespace SerializationTest::Golden {

// Expression::outputs({{"y", rmsNorm(matmul(x, w), scale, 64, 1e-6)}, {"z", exp(x * 2 + 1)}}) with x
// an fp16-output input.
inline constexpr const char *kRmsNormAndExpBundle =
    R"golden(inputs=[{0:x:tensor},{1:w:tensor},{2:scale:tensor}];outputs=[{y:RMSNORM(MATMUL(IN0;input=none;out=fp16;compute=none;bwd_out=none;bwd_compute=none,IN1;input=none;out=none;compute=none;bwd_out=none;bwd_compute=none;tA=0;tB=0;epilogue=default;backwardEpilogue=default;forwardEpilogueAux=0;packedRowsBinding=0;packedRowsCapacity=0);input=none;out=none;compute=none;bwd_out=none;bwd_compute=none,IN2;input=none;out=none;compute=none;bwd_out=none;bwd_compute=none;hidden=64;epsilon=1e-06;fusedActivation=none;packedRowsCapacity=0);input=none;out=none;compute=fp32;bwd_out=none;bwd_compute=none},{z:EXP(ADD(F32(1);input=none;out=none;compute=none;bwd_out=none;bwd_compute=none,MUL(F32(2);input=none;out=none;compute=none;bwd_out=none;bwd_compute=none,IN0;input=none;out=fp16;compute=none;bwd_out=none;bwd_compute=none);input=none;out=none;compute=none;bwd_out=none;bwd_compute=none);input=none;out=none;compute=none;bwd_out=none;bwd_compute=none);input=none;out=none;compute=none;bwd_out=none;bwd_compute=none}])golden";
inline constexpr const char *kRmsNormAndExpBundleHash = "fnv1a64:484ad3a8e15f644a";

// gemm(a, b, c, runtimeScalar("alpha"), 0.5, transposeA).
inline constexpr const char *kGemmWithScaleNode =
    R"golden(GEMM(IN0;input=none;out=none;compute=none;bwd_out=none;bwd_compute=none,IN1;input=none;out=none;compute=none;bwd_out=none;bwd_compute=none,IN2;input=none;out=none;compute=none;bwd_out=none;bwd_compute=none;alphaNode=RIN3;input=none;out=none;compute=none;bwd_out=none;bwd_compute=none;alphaScale=1;beta=0.5;tA=1;tB=0;tC=0;epilogue=default;backwardEpilogue=default;forwardEpilogueAux=0);input=none;out=none;compute=none;bwd_out=none;bwd_compute=none)golden";

// conv2d(a, b) with stride_h 2 and width padding 1 on both sides.
inline constexpr const char *kConv2d =
    R"golden(CONV2D(IN0;input=none;out=none;compute=none;bwd_out=none;bwd_compute=none,IN1;input=none;out=none;compute=none;bwd_out=none;bwd_compute=none;sH=2;sW=1;preH=0;postH=0;preW=1;postW=1;dH=1;dW=1;groups=1);input=none;out=none;compute=none;bwd_out=none;bwd_compute=none)golden";

// scaledDotProductAttention(q, k, v) with a causal mask and scale 0.125.
inline constexpr const char *kCausalAttention =
    R"golden(ATTENTION(IN0;input=none;out=none;compute=none;bwd_out=none;bwd_compute=none,IN1;input=none;out=none;compute=none;bwd_out=none;bwd_compute=none,IN2;input=none;out=none;compute=none;bwd_out=none;bwd_compute=none;qLayout=0;kLayout=0;vLayout=0;oLayout=0;mask=1;left=0;right=0;hasScale=1;scale=0.125;alibi=0;bias=0;padding=0;ragged=0;raggedQMax=0;raggedKvMax=0;dropout=0);input=none;out=none;compute=none;bwd_out=none;bwd_compute=none)golden";

}  // namespace SerializationTest::Golden
