// Emitters of the generated sparse-gradient reducers (see EmbeddingSparseGradientReduceSource.h and
// Note [Reducer geometry]). Every reducer walks its bucket grid-stride, so the grid the finalize
// stage sets on the device bounds only the parallelism, never which entries are reduced.
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradientReduceSource.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradientCudaCompile.h"

#include <cuda_runtime.h>

#include <sstream>
#include <stdexcept>

namespace VexaImplementation {
namespace {

// Spells a DataType as the C++ type name used in the generated kernel text. The emitter maps both
// the row and the gradient type for every reducer, so an unsupported row type throws even for the
// partial reducer, whose text never mentions it.
std::string scalarType(DataType dtype) {
    switch (dtype) {
    case DataType::FP16: return "__half";
    case DataType::FP32: return "float";
    case DataType::BF16: return "__nv_bfloat16";
    case DataType::UINT16: return "unsigned short";
    case DataType::UINT32: return "unsigned int";
    case DataType::UINT64: return "unsigned long long";
    default:
        throw std::runtime_error("Unsupported sparse-gradient graph dtype " + TensorDescriptor::getElementTypeName(dtype) + ".");
    }
}

// The three overloads let the tail path emit one conversion call for whatever gradient type it
// has. The two bit-level helpers serve the whole-vector path, turning 32 raw bits, which hold two
// packed 16-bit values, into two floats at once.
const char *kGradientHelpers =
    "__device__ __forceinline__ float vexa_embedding_grad_to_float(float v) { return v; }\n"
    "__device__ __forceinline__ float vexa_embedding_grad_to_float(__half v) { return __half2float(v); }\n"
    "__device__ __forceinline__ float vexa_embedding_grad_to_float(__nv_bfloat16 v) { return __bfloat162float(v); }\n"
    "__device__ __forceinline__ float2 vexa_embedding_half2_bits_to_float2(unsigned int bits) {\n"
    "  const __half2 packed = *reinterpret_cast<const __half2*>(&bits);\n"
    "  return __half22float2(packed);\n"
    "}\n"
    "__device__ __forceinline__ float2 vexa_embedding_bfloat162_bits_to_float2(unsigned int bits) {\n"
    "  const __nv_bfloat162 packed = *reinterpret_cast<const __nv_bfloat162*>(&bits);\n"
    "  return __bfloat1622float2(packed);\n"
    "}\n\n";

// The masked load uses a single 16-byte read only when all four lanes are wanted and the index is
// a multiple of 4, which also relies on the base pointer being 16-byte aligned. Otherwise it reads
// lane by lane and leaves missing lanes at zero. With dimension 6, row 1 starts at float 6, so its
// first vector takes the lane-by-lane route.
const char *kFloat4Helpers =
    "__device__ __forceinline__ float4 vexa_embedding_add_float4(float4 a, float4 b) {\n"
    "  return make_float4(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w);\n"
    "}\n\n"
    "__device__ __forceinline__ float4 vexa_embedding_load_float4_aligned(const float* p, unsigned long long i) {\n"
    "  return *reinterpret_cast<const float4*>(p + i);\n"
    "}\n"
    "__device__ __forceinline__ float4 vexa_embedding_load_float4_masked(const float* p, unsigned long long i, "
    "unsigned int lanes) {\n"
    "  if (lanes >= 4U && ((i & 3ULL) == 0ULL)) return vexa_embedding_load_float4_aligned(p, i);\n"
    "  float4 v = make_float4(0.0f, 0.0f, 0.0f, 0.0f);\n"
    "  if (lanes > 0U) v.x = p[i];\n"
    "  if (lanes > 1U) v.y = p[i + 1ULL];\n"
    "  if (lanes > 2U) v.z = p[i + 2ULL];\n"
    "  if (lanes > 3U) v.w = p[i + 3ULL];\n"
    "  return v;\n"
    "}\n\n";

/// The four-float vector `name` of the gradient row of token `token` (an expression).
std::string gradientLoad(const std::string &indent, const std::string &name, const std::string &token,
                         DataType gradient, bool tail, bool mutableResult) {
    std::ostringstream text;
    // The low-run reducer loads its first token straight into the accumulator, so that vector must
    // not be const.
    const std::string decl = mutableResult ? "float4 " : "const float4 ";
    // When the dimension is not a multiple of 4, the last vector of a row is short and must not
    // read past it. For dimension 6, token 3 and vector 1, dimBase is 4 and the base is 3 * 6 + 4
    // = 22; two lanes are valid, so 22 and 23 are read, while 24 already belongs to token 4.
    if (tail) {
        text << indent << "const unsigned long long base_" << name << " = (" << token
             << ") * static_cast<unsigned long long>(embeddingDim) + static_cast<unsigned long long>(dimBase);\n";
        if (gradient == DataType::FP32) {
            text << indent << decl << name << " = vexa_embedding_load_float4_masked(upstreamGradient, base_" << name
                 << ", vectorValidLanes);\n";
        } else {
            // The lanes are assigned after the declaration, so this vector is emitted as non-const
            // even when the caller asked for a const one. Each lane gets its own guard, for
            // example v.z is read only if vectorValidLanes exceeds 2.
            const char *lanes[] = {"x", "y", "z", "w"};
            text << indent << "float4 " << name << " = make_float4(0.0f, 0.0f, 0.0f, 0.0f);\n";
            for (int k = 0; k < 4; ++k)
                text << indent << "if (vectorValidLanes > " << k << "U) " << name << "." << lanes[k]
                     << " = vexa_embedding_grad_to_float(upstreamGradient[base_" << name << " + " << k << "ULL]);\n";
        }
    } else if (gradient == DataType::FP32) {
        // Without a tail, every row starts at a multiple of four floats, so it can be indexed as
        // float4. The callers pass a 64-bit token local, which keeps the product from wrapping:
        // token 5,000,000 at dimension 1024 is offset 5,120,000,000, beyond 32 bits.
        text << indent << "const float4* __restrict__ input_" << name
             << " = reinterpret_cast<const float4*>(upstreamGradient + (" << token << ") * embeddingDim);\n"
             << indent << decl << name << " = input_" << name << "[globalVectorIndex];\n";
    } else {
        // Four 16-bit values fill exactly 64 bits, so one load fetches the whole vector. The low
        // half holds lanes x and y and the high half z and w, an order that must be kept when the
        // float4 is assembled. Any type other than FP16 is unpacked as bfloat16 here.
        const char *convert = gradient == DataType::FP16 ? "vexa_embedding_half2_bits_to_float2"
                                                         : "vexa_embedding_bfloat162_bits_to_float2";
        text << indent << "const unsigned long long* __restrict__ input_" << name
             << " = reinterpret_cast<const unsigned long long*>(upstreamGradient + (" << token << ") * embeddingDim);\n"
             << indent << "const unsigned long long packed_" << name << " = input_" << name << "[globalVectorIndex];\n"
             << indent << "const float2 lo_" << name << " = " << convert << "(static_cast<unsigned int>(packed_" << name
             << "));\n"
             << indent << "const float2 hi_" << name << " = " << convert << "(static_cast<unsigned int>(packed_" << name
             << " >> 32U));\n"
             << indent << decl << name << " = make_float4(lo_" << name << ".x, lo_" << name << ".y, hi_" << name
             << ".x, hi_" << name << ".y);\n";
    }
    return text.str();
}

/// Stores `sum` for run `row` into outputValues (or `target`), or applies the fused update.
std::string resultStore(const std::string &indent, const SparseRowUpdateFusionSource *fused, bool tail,
                        const std::string &target, const std::string &rowExpression) {
    std::ostringstream text;
    // The fused body is pasted inside its own braces so that its locals cannot clash with the
    // kernel's. It is handed the run's position, the row id looked up in outputRows, the vector
    // index and the count of valid lanes; the target argument plays no part in this branch.
    if (fused != nullptr) {
        text << indent << "{\n"
             << indent << "const unsigned long long sru_logical_row = " << rowExpression << ";\n"
             << indent << "const unsigned long long sru_indexed_row = static_cast<unsigned long long>(outputRows["
             << rowExpression << "]);\n"
             << indent << "const unsigned long long sru_vector_index = static_cast<unsigned long long>(globalVectorIndex);\n"
             << indent << "const unsigned int sru_vector_valid_lanes = vectorValidLanes;\n"
             << fused->bodyText << "\n"
             << indent << "}\n";
        return text.str();
    }
    // Only valid lanes are written, because the following floats belong to the next row, which
    // another thread may be writing. With dimension 6, row 2 and vector 1 start at 2 * 6 + 4 = 16,
    // so floats 16 and 17 are stored and 18, the start of row 3, is left alone.
    if (tail) {
        text << indent << "float* __restrict__ output = " << target << " + " << rowExpression
             << " * static_cast<unsigned long long>(embeddingDim) + dimBase;\n";
        const char *lanes[] = {"x", "y", "z", "w"};
        for (int k = 0; k < 4; ++k)
            text << indent << "if (vectorValidLanes > " << k << "U) output[" << k << "] = sum." << lanes[k] << ";\n";
    } else {
        text << indent << "float4* __restrict__ output = reinterpret_cast<float4*>(" << target << " + " << rowExpression
             << " * static_cast<unsigned long long>(embeddingDim));\n"
             << indent << "output[globalVectorIndex] = sum;\n";
    }
    return text.str();
}

// The default case stands for the ultra-high final reducer, so a new enumerator needs a case of
// its own or it would share that kernel name prefix.
const char *prefixOf(SparseGradientReducer reducer) {
    switch (reducer) {
    case SparseGradientReducer::LOW_RUN: return "vexa_embedding_sparse_reduce_r";
    case SparseGradientReducer::HIGH_RUN: return "vexa_embedding_sparse_high_run_reduce_r";
    case SparseGradientReducer::ULTRA_HIGH_PARTIAL: return "vexa_embedding_sparse_ultra_high_partial_reduce_r";
    default: return "vexa_embedding_sparse_ultra_high_final_reduce_r";
    }
}

// A null result means that the reducer has no dimension message of its own, which holds only for
// the low-run reducer without a fused update. The emitter then skips its first check and leaves
// the dimension to the general validation.
const char *dimMessagePrefix(SparseGradientReducer reducer, bool fused) {
    switch (reducer) {
    case SparseGradientReducer::HIGH_RUN:
        return "Embedding sparse-gradient high-run reducer currently requires a vectorized JIT reducer with embedding_dim <= ";
    case SparseGradientReducer::ULTRA_HIGH_PARTIAL:
        return "Embedding sparse-gradient ultra-high partial reducer currently requires a vectorized JIT reducer with "
               "embedding_dim <= ";
    case SparseGradientReducer::ULTRA_HIGH_FINAL:
        return "Embedding sparse-gradient ultra-high final reducer currently requires a vectorized JIT reducer with "
               "embedding_dim <= ";
    default:
        return fused ? "Embedding sparse-gradient fused sparse-row update currently requires a vectorized JIT reducer "
                       "with embedding_dim <= "
                     : nullptr;
    }
}

}  // namespace

// Builds the entry point name from the reducer, the numeric values of both dtypes and the
// dimension, since each of these changes the generated text. Bucket settings are not part of it,
// so two partial kernels with different tokens per partial carry the same name.
std::string sparseGradientReducerKernelName(SparseGradientReducer reducer, DataType rowDataType,
                                            DataType gradientDataType, uint64_t embeddingDim, bool fused) {
    std::ostringstream name;
    name << prefixOf(reducer) << static_cast<int>(rowDataType) << "_g" << static_cast<int>(gradientDataType) << "_d"
         << embeddingDim;
    // The partial reducer never applies the update, so its name, like its text, is the same with
    // and without fusion.
    if (fused && reducer != SparseGradientReducer::ULTRA_HIGH_PARTIAL)
        name << "_sru";
    return name.str();
}

std::string emitSparseGradientReducerSource(SparseGradientReducer reducer, DataType rowDataType,
                                            DataType gradientDataType, uint64_t embeddingDim, const std::string &name,
                                            const SparseRowUpdateFusionSource *fused, uint32_t tokensPerPartial) {
    const bool partial = reducer == SparseGradientReducer::ULTRA_HIGH_PARTIAL;
    // Partial sums are intermediate values. The update belongs in the final reducer, where a run's
    // sum is complete; applied here, it would run once per partial instead of once per row.
    if (partial)
        fused = nullptr;
    const std::string rowType = scalarType(rowDataType);
    const std::string gradType = scalarType(gradientDataType);
    const char *dimPrefix = dimMessagePrefix(reducer, fused != nullptr);
    if (dimPrefix != nullptr && (embeddingDim == 0 || embeddingDim > EMBEDDING_SPARSE_GRADIENT_MAX_DIM))
        throw std::invalid_argument(std::string(dimPrefix) + std::to_string(EMBEDDING_SPARSE_GRADIENT_MAX_DIM) + ".");
    // For a low-run reducer without fusion this is the only dimension check, so it has to come
    // before the tile sizes are derived.
    validateVectorizedJitEmbeddingSparseGradientDim(embeddingDim);

    // Rounds up so that a short last vector is counted: dimension 6 gives 2 vectors, just as
    // dimension 8 does.
    const uint64_t numVectors = (embeddingDim + 3) / 4;
    // A block handles one tile of this many vectors, picked by blockIdx.y. The launch grid
    // therefore needs enough blocks in y to cover numVectors, or the trailing dimensions would
    // never be reduced.
    const uint32_t vpt = vectorizedReducerVectorsPerTileForEmbeddingSparseGradient(embeddingDim);
    const uint32_t threads = vectorizedReducerBlockThreadsForEmbeddingSparseGradient(embeddingDim);
    const bool tail = embeddingDim % 4 != 0;
    const bool low = reducer == SparseGradientReducer::LOW_RUN;
    const bool final = reducer == SparseGradientReducer::ULTRA_HIGH_FINAL;

    std::ostringstream text;
    text << "#include <cuda_fp16.h>\n#include <cuda_bf16.h>\n\n";
    if (fused != nullptr)
        text << fused->deviceFunctions;
    // The final reducer reads partial sums, which are already floats, so it needs no gradient
    // conversions.
    if (!final)
        text << kGradientHelpers;
    text << kFloat4Helpers;

    // With fusion, the value buffer gives way to the row ids plus the update's own parameters. The
    // parameter text is appended directly after outputRows, so it has to bring its own leading
    // comma.
    const std::string output = fused != nullptr ? "const " + rowType + "* outputRows" + fused->parameterText
                                                : std::string("float* outputValues");
    // C linkage keeps the symbol unmangled, so the kernel can be found under the plain name. The
    // parameter order in each branch below is a contract with the code that packs the launch
    // arguments and must change together with it.
    text << "extern \"C\" __global__\nvoid " << name << "(";
    if (final)
        text << "const unsigned int* numRunRows, const unsigned int* runRowIndices, const unsigned int* "
                "ultraHighRunPartialCounts, const unsigned int* ultraHighRunPartialOffsets, const float* partialSums, "
             << output;
    else if (partial)
        text << "const unsigned int* sortedTokenIds, const unsigned int* runOffsets, const unsigned int* runCounts, const "
                "unsigned int* numUltraHighPartials, const unsigned int* partialRunRows, const unsigned int* "
                "partialTokenOffsets, const "
             << gradType << "* upstreamGradient, float* partialSums";
    else
        text << "const unsigned int* sortedTokenIds, const unsigned int* runOffsets, const unsigned int* runCounts, const "
                "unsigned int* numRunRows, const unsigned int* runRowIndices, const "
             << gradType << "* upstreamGradient, " << output;
    text << ") {\n";

    text << "  constexpr unsigned int THREADS_PER_BLOCK_LOCAL = " << threads << "U;\n"
         << "  constexpr unsigned int embeddingDim = " << embeddingDim << "U;\n"
         << "  constexpr unsigned int dimsPerThread = 4U;\n"
         << "  constexpr unsigned int numVectors = " << numVectors << "U;\n"
         << "  constexpr unsigned int vectorsPerTile = " << vpt << "U;\n";
    // The threads of a block form threads / vpt groups, each covering the whole tile. In the
    // low-run kernel each group reduces a different row; in the others all groups share one entry
    // and split its tokens. With 128 threads and 32 vectors per tile, that is four rows or four
    // lanes.
    if (low)
        text << "  constexpr unsigned int rowsPerBlock = " << threads / vpt << "U;\n";
    else
        text << "  constexpr unsigned int duplicateLanes = " << threads / vpt << "U;\n";
    if (partial)
        text << "  constexpr unsigned int tokensPerPartial = " << tokensPerPartial << "U;\n";

    // The operands are unsigned, so the subtraction is meaningful only for a vector inside the
    // row; the low-run kernel returns first and the others test validVector. For dimension 6,
    // vector 0 yields 4 lanes and vector 1 yields 6 - 4 = 2.
    const std::string validLanesTail =
        "(dimBase + dimsPerThread <= embeddingDim) ? dimsPerThread : (embeddingDim - dimBase)";
    if (low) {
        // Threads past the last vector may return at once because this kernel has no barrier. With
        // 32 vectors per tile, thread 70 takes row slot 2 and vector 6. With 4 rows per block and
        // 3 blocks in x, slot 1 of block 2 visits bucket rows 9, 21, 33 and so on. The block size
        // must be a multiple of the tile, or leftover threads would repeat another block's rows.
        // The sum starts from the run's first token, so every listed run needs at least one.
        text << "  const unsigned int rowInBlock = threadIdx.x / vectorsPerTile;\n"
             << "  const unsigned int vectorInTile = threadIdx.x - rowInBlock * vectorsPerTile;\n"
             << "  const unsigned int globalVectorIndex = blockIdx.y * vectorsPerTile + vectorInTile;\n"
             << "  if (globalVectorIndex >= numVectors) return;\n"
             << "  const unsigned int dimBase = globalVectorIndex * dimsPerThread;\n"
             << (tail ? "  const unsigned int vectorValidLanes = " + validLanesTail + ";\n"
                      : std::string("  constexpr unsigned int vectorValidLanes = dimsPerThread;\n"))
             << "  const unsigned long long bucketRows = static_cast<unsigned long long>(numRunRows[0]);\n"
             << "  for (unsigned long long bucketRow = static_cast<unsigned long long>(blockIdx.x) * rowsPerBlock + "
                "rowInBlock; bucketRow < bucketRows; bucketRow += static_cast<unsigned long long>(gridDim.x) * "
                "rowsPerBlock) {\n"
             << "    const unsigned long long row = static_cast<unsigned long long>(runRowIndices[bucketRow]);\n"
             << "    const unsigned long long begin = static_cast<unsigned long long>(runOffsets[row]);\n"
             << "    const unsigned long long count = static_cast<unsigned long long>(runCounts[row]);\n"
             << "    const unsigned long long firstToken = static_cast<unsigned long long>(sortedTokenIds[begin]);\n"
             << gradientLoad("    ", "sum", "firstToken", gradientDataType, tail, true)
             << "    for (unsigned long long i = 1ULL; i < count; ++i) {\n"
             << "      const unsigned long long token = static_cast<unsigned long long>(sortedTokenIds[begin + i]);\n"
             << gradientLoad("      ", "v", "token", gradientDataType, tail, false)
             << "      sum = vexa_embedding_add_float4(sum, v);\n"
             << "    }\n"
             << resultStore("    ", fused, tail, "outputValues", "row") << "  }\n}\n";
        return text.str();
    }

    // High-run, partial and final: one bucket entry per block at a time, lanes of a vector combined
    // through shared memory; the loop bound is the same for every thread of the block.
    text << "  __shared__ float4 laneSums[THREADS_PER_BLOCK_LOCAL];\n"
         << "  const unsigned int vectorInTile = threadIdx.x % vectorsPerTile;\n"
         << "  const unsigned int duplicateLane = threadIdx.x / vectorsPerTile;\n"
         << "  const unsigned int globalVectorIndex = blockIdx.y * vectorsPerTile + vectorInTile;\n"
         << "  const bool validVector = globalVectorIndex < numVectors;\n"
         << "  const unsigned int dimBase = globalVectorIndex * dimsPerThread;\n"
         << (tail ? "  const unsigned int vectorValidLanes = validVector ? (" + validLanesTail + ") : 0U;\n"
                  : std::string("  const unsigned int vectorValidLanes = validVector ? dimsPerThread : 0U;\n"))
         << "  const unsigned long long entries = static_cast<unsigned long long>("
         << (partial ? "numUltraHighPartials" : "numRunRows") << "[0]);\n"
         << "  for (unsigned long long entry = static_cast<unsigned long long>(blockIdx.x); entry < entries; entry += "
            "static_cast<unsigned long long>(gridDim.x)) {\n";
    if (partial) {
        // An entry covers one slice of a run. With 1000 tokens and 256 per partial, the slices
        // start at 0, 256, 512 and 768, and the last has 232 tokens left. The offset must lie
        // below the run's count, as the unsigned subtraction would otherwise wrap, and the
        // baked-in slice size must be the one the offsets were cut with.
        text << "    const unsigned long long row = static_cast<unsigned long long>(partialRunRows[entry]);\n"
             << "    const unsigned long long tokenOffset = static_cast<unsigned long long>(partialTokenOffsets[entry]);\n"
             << "    const unsigned long long begin = static_cast<unsigned long long>(runOffsets[row]) + tokenOffset;\n"
             << "    const unsigned long long totalCount = static_cast<unsigned long long>(runCounts[row]);\n"
             << "    const unsigned long long remaining = totalCount - tokenOffset;\n"
             << "    const unsigned long long count = remaining < static_cast<unsigned long long>(tokensPerPartial) ? "
                "remaining : static_cast<unsigned long long>(tokensPerPartial);\n";
    } else if (final) {
        // The partial offset and count are looked up by bucket entry, not by row; the row only
        // selects where the result goes. A run's partial sums must lie next to each other,
        // starting at partialBegin.
        text << "    const unsigned long long row = static_cast<unsigned long long>(runRowIndices[entry]);\n"
             << "    const unsigned long long partialBegin = static_cast<unsigned long long>(ultraHighRunPartialOffsets[entry]);\n"
             << "    const unsigned long long partialCount = static_cast<unsigned long long>(ultraHighRunPartialCounts[entry]);\n";
    } else {
        // The bucket entry is first mapped to its row, and the row then indexes the run arrays.
        text << "    const unsigned long long row = static_cast<unsigned long long>(runRowIndices[entry]);\n"
             << "    const unsigned long long begin = static_cast<unsigned long long>(runOffsets[row]);\n"
             << "    const unsigned long long count = static_cast<unsigned long long>(runCounts[row]);\n";
    }
    // Starting from zero matters because a lane can be left without tokens: a run of 3 split over
    // 4 lanes leaves lane 3 empty, and its zero is still added later. Threads beyond the last
    // vector skip the loads but go on, since they have to reach the barriers too.
    text << "    float4 sum = make_float4(0.0f, 0.0f, 0.0f, 0.0f);\n"
         << "    if (validVector) {\n";
    if (final) {
        // Lanes split the partial sums just as the other kernels split tokens, each taking every
        // duplicateLanes-th one.
        text << "      for (unsigned long long p = static_cast<unsigned long long>(duplicateLane); p < partialCount; p += "
                "duplicateLanes) {\n";
        if (tail)
            text << "        const unsigned long long base_v = (partialBegin + p) * static_cast<unsigned long "
                    "long>(embeddingDim) + static_cast<unsigned long long>(dimBase);\n"
                 << "        const float4 v = vexa_embedding_load_float4_masked(partialSums, base_v, vectorValidLanes);\n";
        else
            text << "        const float4* __restrict__ input = reinterpret_cast<const float4*>(partialSums + "
                    "(partialBegin + p) * static_cast<unsigned long long>(embeddingDim));\n"
                 << "        const float4 v = input[globalVectorIndex];\n";
    } else {
        // Each lane takes every duplicateLanes-th token, so no token is summed twice. With 4 lanes
        // and 10 tokens, lane 1 adds tokens 1, 5 and 9 while lane 2 adds 2 and 6.
        text << "      for (unsigned long long i = static_cast<unsigned long long>(duplicateLane); i < count; i += "
                "duplicateLanes) {\n"
             << "        const unsigned long long token = static_cast<unsigned long long>(sortedTokenIds[begin + i]);\n"
             << gradientLoad("        ", "v", "token", gradientDataType, tail, false);
    }
    // The barrier guarantees that each lane's sum is in shared memory before lane 0 reads it. Lane
    // 0 still holds its own sum, so the combining loop starts at 1. With 32 vectors per tile,
    // vector 6 collects slots 38, 70 and 102.
    text << "        sum = vexa_embedding_add_float4(sum, v);\n"
         << "      }\n"
         << "    }\n"
         << "    laneSums[threadIdx.x] = sum;\n"
         << "    __syncthreads();\n"
         << "    if (duplicateLane == 0U && validVector) {\n"
         << "      for (unsigned int lane = 1U; lane < duplicateLanes; ++lane)\n"
         << "        sum = vexa_embedding_add_float4(sum, laneSums[lane * vectorsPerTile + vectorInTile]);\n";
    // A partial sum is stored at its entry index, a full embeddingDim floats apart. The final
    // reducer reads the same layout at partialBegin + p, so the two kernels must agree on the
    // numbering and the stride.
    if (partial) {
        if (tail) {
            text << "      float* __restrict__ output = partialSums + entry * static_cast<unsigned long long>(embeddingDim) "
                    "+ dimBase;\n";
            const char *lanes[] = {"x", "y", "z", "w"};
            for (int k = 0; k < 4; ++k)
                text << "      if (vectorValidLanes > " << k << "U) output[" << k << "] = sum." << lanes[k] << ";\n";
        } else {
            text << "      float4* __restrict__ output = reinterpret_cast<float4*>(partialSums + entry * "
                    "static_cast<unsigned long long>(embeddingDim));\n"
                 << "      output[globalVectorIndex] = sum;\n";
        }
    } else {
        // Only lane 0 gets here, so each vector of a run is stored, or updated by the fused body,
        // exactly once.
        text << resultStore("      ", fused, tail, "outputValues", "row");
    }
    // This second barrier keeps fast threads from overwriting laneSums with the next entry's sums
    // while lane 0 is still adding up the current ones.
    text << "    }\n"
         << "    __syncthreads();\n"
         << "  }\n}\n";
    return text.str();
}

void compileGraphReduceKernel(PreparedEmbeddingSparseGradient &prepared) {
    if (prepared.reduceKernel != nullptr)
        return;
    // Points into the optional held by prepared, so that must stay in place until all four sources
    // have been emitted.
    const SparseRowUpdateFusionSource *fused = prepared.sparseRowUpdate ? &*prepared.sparseRowUpdate : nullptr;
    // Freeing null releases nothing; the call is made for its side effect of initializing the CUDA
    // runtime, so that a context exists before modules are loaded through the driver API.
    VEXA_CHECK_STATUS(cudaFree(nullptr));
    // Ties a reducer to the fields of prepared that receive its results; the pointers are written
    // through, so nothing has to be copied back afterwards.
    struct Target {
        SparseGradientReducer reducer;
        std::string *name;
        CUmodule *module;
        CUfunction *kernel;
    };
    // One entry per reducer, each with its own module and function. A reducer that is missing here
    // would never be compiled.
    const Target targets[] = {
        {SparseGradientReducer::LOW_RUN, &prepared.reduceKernelName, &prepared.reduceModule, &prepared.reduceKernel},
        {SparseGradientReducer::HIGH_RUN, &prepared.highRunReduceKernelName, &prepared.highRunReduceModule,
         &prepared.highRunReduceKernel},
        {SparseGradientReducer::ULTRA_HIGH_PARTIAL, &prepared.ultraHighPartialReduceKernelName,
         &prepared.ultraHighPartialReduceModule, &prepared.ultraHighPartialReduceKernel},
        {SparseGradientReducer::ULTRA_HIGH_FINAL, &prepared.ultraHighFinalReduceKernelName,
         &prepared.ultraHighFinalReduceModule, &prepared.ultraHighFinalReduceKernel},
    };
    // The name is settled first because the emitter writes it into the source and the compile step
    // is given the same string to identify the kernel.
    for (const Target &target : targets) {
        *target.name = sparseGradientReducerKernelName(target.reducer, prepared.rowDataType, prepared.gradientDataType,
                                                       prepared.embeddingDim, fused != nullptr);
        // The tokens per partial go to every reducer, but only the partial one writes them into
        // its text. They become a compile-time constant there, so changing the bucket
        // configuration later has no effect on a kernel that is already built.
        const std::string source =
            emitSparseGradientReducerSource(target.reducer, prepared.rowDataType, prepared.gradientDataType,
                                            prepared.embeddingDim, *target.name, fused,
                                            prepared.runBucketConfig.ultra_high_tokens_per_partial);
        const CompiledEmbeddingSparseGradientKernel compiled =
            compileEmbeddingSparseGradientCudaKernel(source, *target.name, prepared.gpuNum);
        *target.module = compiled.module;
        *target.kernel = compiled.function;
    }
}

}  // namespace VexaImplementation
