// GEMM type rules, FP8 scale and shape rules, the requirement's checks and hash, row-major layouts
// and the kernel's text.
#include "Support/ThrownText.h"
#include "Utilities/TensorOperations/Matmul/CublasMatrixMultiply.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <string>

using namespace VexaImplementation;
using VexaTest::thrownText;
using Types = CublasMatrixMultiply::MatmulDataTypes;

namespace {

// The five types are given in the order A, B, C, D, compute. A combination is accepted or refused
// as a whole, so the table changes one or two positions at a time around valid rows.
TEST(MatmulDataTypes, SupportedCombinations) {
    const DataType F16 = DataType::FP16, F32 = DataType::FP32, BF = DataType::BF16, I8 = DataType::INT8,
                   I32 = DataType::INT32, E4 = DataType::FP8_E4M3, E5 = DataType::FP8_E5M2;
    struct Case {
        Types types;
        bool supported;
    };
    // With FP8 inputs and an FP8 result, D goes with B: {E4, E5, F16, E5} and {E4, E4, BF, E4}
    // pass, while {E4, E4, F16, E5} does not. INT8 inputs may produce FP32 or INT8, but not INT32,
    // although INT32 is the compute type of the all-INT8 form.
    const Case cases[] = {
        {{F16, F16, F32, F32, F32}, true},   {{F16, BF, F32, F32, F32}, false}, {{F32, F32, F32, F32, DataType::TF32}, true},
        {{BF, BF, BF, BF, F32}, true},       {{I8, I8, F32, F32, F32}, true},  {{I8, I8, I8, I8, I32}, true},
        {{I8, I8, I32, I32, I32}, false},    {{E5, E5, F32, F32, F32}, false}, {{E4, E4, F16, E5, F32}, false},
        {{E4, E5, F16, E5, F32}, true},      {{E4, E5, BF, E5, F32}, true},    {{E4, E4, F32, F32, F16}, false},
        {{E4, E4, BF, E4, F32}, true},       {{F32, F32, F32, F32, DataType::FP64}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CublasMatrixMultiply::isSupportedMatmulDataTypes(c.types), c.supported)
            << CublasMatrixMultiply::dataTypesToString(c.types);
    // This asks whether one type can serve for A, B, C and D together, which is a narrower
    // question than whether it can be an input.
    EXPECT_TRUE(CublasMatrixMultiply::isSupportedSameDataTypeMatmul(DataType::INT8));
    EXPECT_FALSE(CublasMatrixMultiply::isSupportedSameDataTypeMatmul(DataType::FP8_E4M3));  // needs 16-bit C
    EXPECT_FALSE(CublasMatrixMultiply::isSupportedSameDataTypeMatmul(DataType::INT32));
}

// The messages are part of the contract here, since they tell a user which type or pointer to
// change; the same functions also fix how the library types are derived.
TEST(MatmulDataTypes, MessagesAndOperationTypes) {
    const Types fp8ToFp32{DataType::FP8_E4M3, DataType::FP8_E4M3, DataType::FP32, DataType::FP32, DataType::FP32};
    // One float serves for both scales because validation concerns whether the pointers are
    // present.
    float scale = 1.0f;
    const std::string text = thrownText([&] {
        CublasMatrixMultiply::validateFp8MatmulScaleConfigurationOrThrow(fp8ToFp32, CublasFp8MatmulScales::tensorwide(nullptr, &scale), "ctx");
    });
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("ctx: FP8 GEMM scale configuration is incomplete for data type combination {A=FP8_E4M3, B=FP8_E4M3, C=FP32, D=FP32, compute=FP32}.", 0), 0u) << text;
    // Only A is reported: the B scale was supplied, and the absent C and D scales are not demanded
    // when those matrices are FP32.
    EXPECT_TRUE(text.ends_with("Missing: A_SCALE_POINTER.")) << text;
    EXPECT_NO_THROW(CublasMatrixMultiply::validateFp8MatmulScaleConfigurationOrThrow(
        fp8ToFp32, CublasFp8MatmulScales::tensorwide(&scale, &scale), "ctx"));

    // Mixing FP16 with BF16 is the one fault here; FP32 for C, D and compute is accepted with two
    // FP16 inputs.
    const Types bad{DataType::FP16, DataType::BF16, DataType::FP32, DataType::FP32, DataType::FP32};
    EXPECT_THROW(CublasMatrixMultiply::makeOperationType(bad), std::invalid_argument);
    EXPECT_EQ(thrownText([&] { CublasMatrixMultiply::makeOperationType(bad); }).rfind(
                  "CublasMatrixMultiply::makeOperationType: unsupported cuBLASLt GEMM data type combination {A=FP16, B=BF16", 0),
              0u);
    // INT8 multiplies accumulate in 32-bit integers but still take a float for their scaling
    // factors, so the compute and scale types differ.
    const OperationType int8 = CublasMatrixMultiply::makeOperationType(DataType::INT8);
    EXPECT_EQ(int8.computeDataType, CUBLAS_COMPUTE_32I);
    EXPECT_EQ(int8.scaleDataType, CUDA_R_32F);
    // Requesting FP16 as the compute type selects the fast FP16 mode, whose scale type is not
    // checked here.
    const OperationType half = CublasMatrixMultiply::makeOperationType(Types{DataType::FP16, DataType::FP16, DataType::FP16, DataType::FP16, DataType::FP16});
    EXPECT_EQ(half.computeDataType, CUBLAS_COMPUTE_32F_FAST_16F);
}

// Each call repairs the fault of the one before and leaves the next, so the expected texts also
// fix the order in which the rules are tested. The first call, for instance, has both N = 5 and K
// = 7 odd, and N is the one reported.
TEST(MatmulDataTypes, Fp8RowMajorShapeRulesInOrder) {
    const OperationType fp8 = CublasMatrixMultiply::makeOperationType(
        Types{DataType::FP8_E4M3, DataType::FP8_E4M3, DataType::BF16, DataType::BF16, DataType::FP32});
    // The wrapper fixes A as stored and B transposed, leaving the shapes and leading dimensions to
    // vary.
    auto check = [&](int rowsA, int colsA, int rowsB, int colsB, int ldA, int ldB, int ldC, int ldD) {
        return thrownText([&] {
            CublasMatrixMultiply::validateFp8RowMajorGemmShapeAndLayoutOrThrow(fp8, rowsA, colsA, rowsB, colsB, ldA, ldB,
                                                                               ldC, ldD, false, true, "ctx");
        });
    };
    // B transposed: N = rowsB, K = colsA.
    EXPECT_EQ(check(4, 7, 5, 7, 7, 7, 5, 5), "ctx FP8 row-major cuBLASLt path requires even N.");
    EXPECT_EQ(check(4, 7, 6, 7, 7, 7, 6, 6), "ctx FP8 row-major cuBLASLt path requires even K.");
    EXPECT_EQ(check(4, 8, 6, 8, 9, 8, 6, 6), "ctx FP8 row-major cuBLASLt path requires packed A: ldA must equal colsA.");
    EXPECT_EQ(check(4, 8, 6, 8, 8, 9, 6, 6), "ctx FP8 row-major cuBLASLt path requires packed B: ldB must equal colsB.");
    EXPECT_EQ(check(4, 8, 6, 8, 8, 8, 7, 6), "ctx FP8 row-major cuBLASLt path requires packed C: ldC must equal N.");
    // ldD is set to 8, the value of K and of colsB, to show that D is measured against N = 6.
    EXPECT_EQ(check(4, 8, 6, 8, 8, 8, 6, 8), "ctx FP8 row-major cuBLASLt path requires packed D: ldD must equal N.");
    // thrownText returns this marker when nothing was thrown: N = 6 and K = 8 are even, and each
    // leading dimension is packed.
    EXPECT_EQ(check(4, 8, 6, 8, 8, 8, 6, 6), "<no exception>");
    // Other types are not checked.
    EXPECT_NO_THROW(CublasMatrixMultiply::validateFp8RowMajorGemmShapeAndLayoutOrThrow(
        CublasMatrixMultiply::makeOperationType(DataType::FP32), 3, 5, 3, 5, 9, 9, 9, 9, false, true, "ctx"));
}

// Reads an attribute whose value is itself a pointer, so the library is handed the address of the
// local variable and the size of a pointer. The check is an EXPECT because ASSERT cannot be used
// in a function that returns a value.
void *descPointer(cublasLtMatmulDesc_t desc, cublasLtMatmulDescAttributes_t attribute) {
    void *pointer = nullptr;
    size_t written = 0;
    EXPECT_EQ(cublasLtMatmulDescGetAttribute(desc, attribute, &pointer, sizeof(pointer), &written), CUBLAS_STATUS_SUCCESS);
    return pointer;
}

// An FP8 row-major GEMM is handed to cuBLASLt with A and B exchanged, so their scale pointers must
// be exchanged too or each operand would be scaled by the other's factor. Other types keep the
// given order.
TEST(MatmulDataTypes, TensorwideScalesFollowTheOperandExchangeOfFp8) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    // Five separate variables give five distinct addresses. The test compares addresses and runs
    // no GEMM, so host memory is enough and the values play no part.
    float a = 1, b = 2, c = 3, d = 4, amax = 0;
    const CublasFp8MatmulScales scales = CublasFp8MatmulScales::tensorwide(&a, &b, &c, &d, &amax);
    struct Case {
        OperationType type;
        void *expectedA, *expectedB, *expectedD, *expectedAmax;
    };
    // For plain FP16 the D scale and the amax pointer stay null even though both were supplied;
    // the FP8 case has an FP8 result and receives both.
    const Case cases[] = {
        {CublasMatrixMultiply::makeOperationType(DataType::FP16), &a, &b, nullptr, nullptr},
        {CublasMatrixMultiply::makeOperationType(Types{DataType::FP8_E4M3, DataType::FP8_E5M2, DataType::BF16, DataType::FP8_E4M3, DataType::FP32}), &b, &a, &d, &amax},
    };
    for (const Case &testCase : cases) {
        cublasLtMatmulDesc_t desc = nullptr;
        ASSERT_EQ(cublasLtMatmulDescCreate(&desc, testCase.type.computeDataType, CUDA_R_32F), CUBLAS_STATUS_SUCCESS);
        CublasMatrixMultiply::configureTensorwideFp8Scales(desc, testCase.type, scales);
        EXPECT_EQ(descPointer(desc, CUBLASLT_MATMUL_DESC_A_SCALE_POINTER), testCase.expectedA);
        EXPECT_EQ(descPointer(desc, CUBLASLT_MATMUL_DESC_B_SCALE_POINTER), testCase.expectedB);
        // The C pointer is the same in both cases: the exchange concerns the two factors and not
        // the matrices that are added or written.
        EXPECT_EQ(descPointer(desc, CUBLASLT_MATMUL_DESC_C_SCALE_POINTER), static_cast<void *>(&c));
        EXPECT_EQ(descPointer(desc, CUBLASLT_MATMUL_DESC_D_SCALE_POINTER), testCase.expectedD);
        EXPECT_EQ(descPointer(desc, CUBLASLT_MATMUL_DESC_AMAX_D_POINTER), testCase.expectedAmax);
        // The checks above are non-fatal, so a mismatch still reaches this release of the
        // descriptor.
        cublasLtMatmulDescDestroy(desc);
    }
}

// A requirement is a cache key, so equality must tell configurations apart, while its constructor
// refuses shapes that cannot be multiplied or stored.
TEST(KernelRequirement, ChecksHashAndEquality) {
    const OperationType fp32 = CublasMatrixMultiply::makeOperationType(DataType::FP32);
    const KernelRequirement plain("gpu", 4, 6, 6, 8, false, false, false, 6, 8, 8, 8, true);
    // Setting the field directly avoids the constructor, which would refuse this shape: A
    // transposed is 6x4, and its 4 columns do not match the 6 rows of B.
    KernelRequirement transposed = plain;
    transposed.transposeA = true;
    const CublasKernelRequirement x{plain, fp32}, y{transposed, fp32};
    // The hash leaves out the transpose flag. That is allowed, because unequal keys may share a
    // hash and equality separates them; the reverse, equal keys with different hashes, would break
    // lookups.
    EXPECT_EQ(std::hash<CublasKernelRequirement>{}(x), std::hash<CublasKernelRequirement>{}(y));
    EXPECT_FALSE(x == y);
    CublasKernelRequirement otherGpu = x;
    otherGpu.kernelRequirement.gpuType = "other";
    EXPECT_FALSE(x == otherGpu);

    struct Refusal {
        // Source text of the condition that must fail, searched for inside the message; rewording
        // a check in the constructor therefore requires the same change here.
        const char *condition;
        std::function<void()> build;
    };
    // Each entry breaks one rule of a valid 4x6 by 6x8 product. The braces at the end hold the
    // batch count followed by the strides of A, B, C and D: a batch of one must leave the strides
    // at zero, as {1, 5, 0, 0, 0} does not, and a batch of two needs each stride above zero.
    const Refusal refusals[] = {
        {"ldA >= colsA", [] { KernelRequirement("g", 4, 6, 6, 8, false, false, false, 5, 8, 8, 8, false); }},
        {"finalColsA == finalRowsB", [] { KernelRequirement("g", 4, 6, 7, 8, false, false, false, 6, 8, 8, 8, false); }},
        {"strideA == 0 && strideB == 0 && strideC == 0 && strideD == 0",
         [] { KernelRequirement("g", 4, 6, 6, 8, false, false, false, 6, 8, 8, 8, false, {1, 5, 0, 0, 0}); }},
        {"strideD > 0", [] { KernelRequirement("g", 4, 6, 6, 8, false, false, false, 6, 8, 8, 8, false, {2, 24, 48, 32, 0}); }},
        // With C transposed, ldC is measured against the product's rows (4), not its columns (8).
        {"ldC >= finalColsB", [] { KernelRequirement("g", 4, 6, 6, 8, false, false, false, 6, 8, 4, 8, false); }},
    };
    for (const Refusal &refusal : refusals) {
        const std::string text = thrownText(refusal.build);
        EXPECT_NE(text.find(refusal.condition), std::string::npos) << text;
    }
    // The same ldC of 4 that was refused above is accepted once C is marked as transposed.
    EXPECT_NO_THROW(KernelRequirement("g", 4, 6, 6, 8, false, false, true, 6, 8, 4, 8, false));
}

// Attributes differ in width, so the first call asks for the size and the second reads that many
// bytes. Starting from zero matters: a 32-bit attribute fills only the lower half of the value on
// a little-endian host.
int64_t layoutValue(cublasLtMatrixLayout_t layout, cublasLtMatrixLayoutAttribute_t attribute) {
    int64_t value = 0;
    size_t written = 0;
    EXPECT_EQ(cublasLtMatrixLayoutGetAttribute(layout, attribute, nullptr, 0, &written), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(cublasLtMatrixLayoutGetAttribute(layout, attribute, &value, written, &written), CUBLAS_STATUS_SUCCESS);
    return value;
}

// The arguments after the type are the rows and columns of A, B, C and D, then their leading
// dimensions, the two transpose flags and the batch settings.
TEST(RowMajorLtLayouts, Fp8ExchangesOperandsAndBatchesOnlyWhenBatched) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    cublasLtMatrixLayout_t a, b, c, d;
    // An FP8 GEMM with neither operand transposed: cuBLASLt's A is B copied transposed (ld rowsB),
    // its B is A as stored (ld ldA).
    const OperationType fp8 = CublasMatrixMultiply::makeOperationType(
        Types{DataType::FP8_E4M3, DataType::FP8_E4M3, DataType::FP32, DataType::FP32, DataType::FP32});
    CublasMatrixMultiply::createLtMatrixLayoutsForRowMajorGemm(&a, &b, &c, &d, fp8, 4, 6, 6, 8, 4, 8, 4, 8, 6, 8, 8, 8,
                                                               false, false, CublasStridedBatchConfig{});
    EXPECT_EQ(layoutValue(a, CUBLASLT_MATRIX_LAYOUT_ROWS), 6);
    EXPECT_EQ(layoutValue(a, CUBLASLT_MATRIX_LAYOUT_LD), 6);
    EXPECT_EQ(layoutValue(b, CUBLASLT_MATRIX_LAYOUT_ROWS), 6);
    EXPECT_EQ(layoutValue(b, CUBLASLT_MATRIX_LAYOUT_COLS), 4);
    EXPECT_EQ(layoutValue(b, CUBLASLT_MATRIX_LAYOUT_LD), 6);
    // D is 4x8 in row-major order. Read in column-major order the same memory is its 8x4
    // transpose, hence 8 rows, with no copy of the result.
    EXPECT_EQ(layoutValue(d, CUBLASLT_MATRIX_LAYOUT_ROWS), 8);
    EXPECT_EQ(layoutValue(d, CUBLASLT_MATRIX_LAYOUT_ORDER), CUBLASLT_ORDER_COL);
    EXPECT_EQ(layoutValue(d, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT), 1);
    // The handles must be released here because the second creation below overwrites the same four
    // variables.
    for (auto layout : {a, b, c, d}) cublasLtMatrixLayoutDestroy(layout);

    const OperationType fp32 = CublasMatrixMultiply::makeOperationType(DataType::FP32);
    // FP32 keeps the operands in place and in row order, and it accepts padded rows: ldA is 7 for
    // 6 columns. The batch settings are a count of 3 with strides 40, 50, 60 and 70 for A, B, C
    // and D, so B must report 50 and D 70.
    CublasMatrixMultiply::createLtMatrixLayoutsForRowMajorGemm(&a, &b, &c, &d, fp32, 4, 6, 6, 8, 4, 8, 4, 8, 7, 8, 9, 10,
                                                               false, false, CublasStridedBatchConfig{3, 40, 50, 60, 70});
    EXPECT_EQ(layoutValue(a, CUBLASLT_MATRIX_LAYOUT_ORDER), CUBLASLT_ORDER_ROW);
    EXPECT_EQ(layoutValue(a, CUBLASLT_MATRIX_LAYOUT_LD), 7);
    EXPECT_EQ(layoutValue(b, CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET), 50);
    EXPECT_EQ(layoutValue(d, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT), 3);
    EXPECT_EQ(layoutValue(d, CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET), 70);
    for (auto layout : {a, b, c, d}) cublasLtMatrixLayoutDestroy(layout);
}

// The text is compared in full, including the defaults that were not set, so a new option in the
// output has to be added here.
TEST(CublasKernel, TextAndConstructionRules) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    const CublasKernelRequirement requirement{KernelRequirement("gpu", 4, 6, 6, 8, false, false, false, 6, 8, 8, 8, false),
                                              CublasMatrixMultiply::makeOperationType(DataType::FP32)};
    CublasKernelOptions options;
    options.algoId = 3;
    // This tile number has no name in the kernel's table, so the text falls back to UNKNOWN with
    // the number in brackets.
    options.tileId = 26;
    options.wavesCount = 0.5f;
    CublasKernel kernel(requirement, options, "gpu");
    const std::string text = kernel.toString();
    EXPECT_EQ(text,
              "AlgoId 3 CUBLASLT_MATMUL_TILE_UNKNOWN(26) error: 0 waves: 0.500000 splitK: 1 reductionFlag: 0 "
              "swizzleType: 0 customOption: 0 stagesId: 0 innerShapeId: 0 clusterShapeId: 0 workspace: 0");
    // Before any run the text carries no timing and no line end, as the exact comparison shows.
    // The first recorded run adds the time, the throughput and a trailing newline.
    kernel.recordRun(2.0);
    EXPECT_NE(kernel.toString().find(" kernelTime: 2.000000ms TFLOPS: "), std::string::npos);
    EXPECT_TRUE(kernel.toString().ends_with("\n"));

    // FP8 kernels count their temporary transposes; batched FP8 kernels do not exist.
    const OperationType fp8 = CublasMatrixMultiply::makeOperationType(
        Types{DataType::FP8_E4M3, DataType::FP8_E4M3, DataType::FP32, DataType::FP32, DataType::FP32});
    options.workspaceSizeInBytes = 1000;
    // The operands hold 6 * 10 = 60 and 6 * 8 = 48 one-byte elements, yet each temporary copy is
    // budgeted at 256 bytes, so the kernel reports 1512 bytes in place of the 1000 in its options.
    CublasKernel fp8Kernel({KernelRequirement("gpu", 6, 10, 6, 8, true, false, false, 10, 8, 8, 8, true), fp8}, options, "gpu");
    EXPECT_EQ(fp8Kernel.getWorkspaceSizeInBytes(), 1000u + 256u + 256u);
    const std::string batched = thrownText([&] {
        // The strides 60, 80, 48 and 48 equal the element counts of the matrices, so the
        // requirement itself is valid and the refusal comes from the kernel's constructor.
        CublasKernel({KernelRequirement("gpu", 6, 10, 10, 8, false, false, false, 10, 8, 8, 8, true, {2, 60, 80, 48, 48}), fp8},
                     options, "gpu");
    });
    EXPECT_EQ(batched.rfind("CublasKernel strided-batched GEMM currently supports FP16, BF16, FP32", 0), 0u) << batched;
}

}  // namespace
