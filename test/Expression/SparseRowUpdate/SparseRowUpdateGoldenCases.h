// The update kernels whose exact source text is pinned in test/RealNvrtc/SparseRowUpdateSources.h,
// where the installed NVRTC compiles the same text: each kernel form with digamma and a
// non-finite literal, and a host kernel splicing the fused fragments.
#pragma once

#include "SparseRowUpdateTestSupport.h"

#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdateKernelSource.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdatePlan.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdateValidation.h"

#include <limits>
#include <string>
#include <vector>

namespace VexaTest {

/// weights' = max(weights - lr * digamma(gradient), -inf), weights indexed in `tableType`, gradient
/// dense logical fp32.
inline VexaImplementation::PhysicalOutputs digammaStep(VexaImplementation::DataType tableType) {
    using namespace VexaImplementation;
    UpdateExpressionBuilder b;
    const uint32_t w = b.tensor("weights"), g = b.tensor("gradient"), lr = b.runtimeScalar("lr");
    const uint32_t step = b.op(ExprOp::MUL, lr, b.op(ExprOp::DIGAMMA, g));
    const uint32_t floor = b.literal(-std::numeric_limits<double>::infinity());
    b.output("weights", b.op(ExprOp::MAX, b.op(ExprOp::SUB, w, step), floor), tableType);
    return b.outputs;
}

struct SparseGoldenCase {
    std::string label;
    VexaImplementation::DataType tableType;
    uint64_t D;
};

inline std::vector<SparseGoldenCase> sparseGoldenCases() {
    using VexaImplementation::DataType;
    return {{"sparse_scalar_fp16_d6", DataType::FP16, 6},
            {"sparse_vec4_bf16_d8", DataType::BF16, 8},
            {"sparse_vec4_masked_fp16_d258", DataType::FP16, 258}};
}

/// The generated source of one case, through the validation that compile runs on real bindings
/// (V 12, capacity 4, uint32 rows) and the emitter, under the plan's kernel name.
inline std::string sparseGoldenSource(const SparseGoldenCase &c) {
    using namespace VexaImplementation;
    Tensor rows = deviceTensor(DataType::UINT32, {4}, std::vector<uint32_t>{0, 1, 2, 3});
    Tensor numRows = deviceTensor(DataType::UINT32, {1}, std::vector<uint32_t>{4});
    Tensor weights(kGpu0, TensorDescriptor(c.tableType, {12, c.D}));
    Tensor gradient(kGpu0, TensorDescriptor(DataType::FP32, {4, c.D}));
    const SparseRowUpdateFusionBuild build =
        validateSparseRowUpdate(digammaStep(c.tableType), rows, numRows,
                                {{"weights", {weights, 1}}, {"gradient", {gradient, 0}}}, {{"weights", weights}},
                                SparseRowUpdateEntryPoint::Compile, nullptr);
    return emitKernelSource(build.outputs, build.inputSlots, build.outputSlots, build.rowDType, build.embeddingDim,
                            sparseRowUpdateKernelName(build.vocabularySize, build.embeddingDim, build.rowDType),
                            SparseRowUpdateKernelBounds{build.rowCapacity, build.vocabularySize});
}

/// A host kernel in the shape the fused path expects, one thread per four-column vector, whose
/// reduced value "sum" is read from `gradient`.
inline std::string fusedHostKernel(const VexaImplementation::SparseRowUpdateFusionSource &fused, uint64_t D) {
    const std::string d = std::to_string(D) + "ULL";
    return "#include <cuda_fp16.h>\n#include <cuda_bf16.h>\n\n" + fused.deviceFunctions +
           "extern \"C\" __global__ void host_kernel(const unsigned int* rows, const float* gradient, unsigned long long "
           "count" +
           fused.parameterText + ") {\n" + "  const unsigned long long embeddingDim = " + d + ";\n" +
           "  const unsigned long long vectors = (embeddingDim + 3ULL) / 4ULL;\n"
           "  const unsigned long long idx = static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;\n"
           "  if (idx >= count * vectors) return;\n"
           "  const unsigned long long sru_logical_row = idx / vectors;\n"
           "  const unsigned long long sru_vector_index = idx - sru_logical_row * vectors;\n"
           "  const unsigned long long sru_indexed_row = rows[sru_logical_row];\n"
           "  const unsigned int sru_vector_valid_lanes = (sru_vector_index * 4ULL + 4ULL <= embeddingDim) ? 4U : "
           "static_cast<unsigned int>(embeddingDim - sru_vector_index * 4ULL);\n"
           "  const float4 sum = vexa_sparse_load_float4_masked(gradient, sru_logical_row * embeddingDim + "
           "sru_vector_index * 4ULL, sru_vector_valid_lanes);\n" +
           fused.bodyText + "}\n";
}

/// The host kernel around the fused fragments of digammaStep over an fp32 table of width 6, the
/// gradient being the host's local "sum".
inline std::string fusedGoldenSource() {
    using namespace VexaImplementation;
    Tensor rows = deviceTensor(DataType::UINT32, {4}, std::vector<uint32_t>{0, 1, 2, 3});
    Tensor numRows = deviceTensor(DataType::UINT32, {1}, std::vector<uint32_t>{4});
    Tensor weights(kGpu0, TensorDescriptor(DataType::FP32, {12, 6}));
    Tensor gradient(kGpu0, TensorDescriptor(DataType::FP32, {4, 6}));
    const SparseRowUpdateFusionSource fused = SparseRowUpdatePlan::emitFusionSource(
        digammaStep(DataType::FP32), rows, numRows, {{"weights", {weights, 1}}, {"gradient", {gradient, 0}}},
        {{"weights", weights}}, {{"gradient", "sum"}});
    return fusedHostKernel(fused, 6);
}

}  // namespace VexaTest
