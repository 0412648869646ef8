// Text generators of the exact and tiny embedding lookup kernels (see EmbeddingForwardSource.h).
#include "Utilities/TensorOperations/Embedding/EmbeddingForwardSource.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <sstream>
#include <stdexcept>

namespace VexaImplementation {
namespace {

// Builds the complete CUDA text of an embedding_lookup kernel as a string. The exact and tiny
// generators both start from kernelHead, which settles the parameter list and opens the function
// body, then append constants, the token loop and the closing braces. The pieces share names only
// through the emitted text: ValueT, ELEMENTS_PER_LANE, NUM_INDICES, EMBEDDING_DIM, row, v and
// linear must be declared in the text before a later piece uses them. Unsupported types and shapes
// throw here, while the text is being built.
const char *indexTypeName(DataType dtype) {
    switch (dtype) {
    case DataType::UINT8: return "unsigned char";
    case DataType::UINT16: return "unsigned short";
    case DataType::UINT32: return "unsigned int";
    case DataType::UINT64: return "unsigned long long";
    default:
        throw std::runtime_error("Generated EmbeddingLookup kernel received unsupported index dtype: " +
                                 TensorDescriptor::getElementTypeName(dtype));
    }
}

const char *valueTypeName(DataType dtype) {
    switch (dtype) {
    case DataType::FP16: return "__half";
    case DataType::BF16: return "__nv_bfloat16";
    case DataType::FP32: return "float";
    default:
        throw std::runtime_error("Generated EmbeddingLookup kernel received unsupported value dtype: " +
                                 TensorDescriptor::getElementTypeName(dtype));
    }
}

// FP16 and BF16 are not built-in CUDA types, so their header has to precede the kernel; FP32 needs
// none.
std::string valueIncludes(DataType dtype) {
    // Called only for its throw: an unsupported value type fails here instead of falling through
    // to the empty include text.
    valueTypeName(dtype);
    if (dtype == DataType::FP16)
        return "#include <cuda_fp16.h>\n";
    if (dtype == DataType::BF16)
        return "#include <cuda_bf16.h>\n";
    return "";
}

// The text begins with a comma because it is appended directly after the output parameter; a dense
// lookup adds no parameter at all.
std::string activeExtentArg(const std::optional<RaggedRuntimeExtent> &extent) {
    if (!extent.has_value())
        return "";
    const DataType dtype = extent->activeValueCount.getDataType();
    if (dtype == DataType::UINT32)
        return ",\n    const unsigned int* __restrict__ active_value_count";
    if (dtype == DataType::UINT64)
        return ",\n    const unsigned long long* __restrict__ active_value_count";
    // Checked while generating because the pointer type in the signature fixes how many bytes the
    // kernel reads for the count.
    throw std::invalid_argument("Ragged Embedding active-value count must use uint32 or uint64 storage.");
}

// Appends one pointer parameter per epilogue input, named arg0, arg1 and so on in input order;
// these are the names an epilogue expression can use. The parameters depend on the input list
// alone, so they appear even when the expression is empty.
std::string extraArgs(const EmbeddingForwardEpilogue &epilogue, DataType valueDataType) {
    std::ostringstream text;
    for (size_t j = 0; j < epilogue.inputDataTypes.size(); ++j) {
        if (epilogue.inputDataTypes[j] != valueDataType)
            throw std::runtime_error(
                "EmbeddingLookup epilogue tensor inputs must match the embedding output dtype in this backend slice.");
        text << ",\n    const " << valueTypeName(valueDataType) << "* __restrict__ arg" << j;
    }
    return text.str();
}

// Both forms define NUM_INDICES, so the token loops are the same for dense and ragged lookups.
// Dense makes it a compile-time constant; ragged computes it on the GPU from *active_value_count,
// with numIndices as the capacity it may not exceed.
std::string numIndicesDeclaration(uint64_t numIndices, const std::optional<RaggedRuntimeExtent> &extent) {
    std::ostringstream text;
    if (!extent.has_value()) {
        text << "    constexpr unsigned long long NUM_INDICES = " << numIndices << "ull;\n";
        return text.str();
    }
    // ELEMENTS_PER_VALUE is a divisor in the generated text, so zero has to be stopped here.
    if (extent->elementsPerValue == 0)
        throw std::invalid_argument("Ragged Embedding elements_per_value must be non-zero.");
    // Comparing against the quotient before multiplying keeps a huge count from overflowing. With
    // capacity 10 and 4 elements per value the quotient is 2: a count of 2 gives 8 indices, while
    // a count of 3 or more gives the capacity, 10.
    text << "    constexpr unsigned long long MAX_NUM_INDICES = " << numIndices << "ull;\n"
         << "    constexpr unsigned long long ELEMENTS_PER_VALUE = " << extent->elementsPerValue << "ull;\n"
         << "    const unsigned long long active_values = static_cast<unsigned long long>(*active_value_count);\n"
         << "    const unsigned long long active_indices = active_values <= MAX_NUM_INDICES / ELEMENTS_PER_VALUE ? "
            "active_values * ELEMENTS_PER_VALUE : MAX_NUM_INDICES;\n"
         << "    const unsigned long long NUM_INDICES = active_indices < MAX_NUM_INDICES ? active_indices : "
            "MAX_NUM_INDICES;\n";
    return text.str();
}

// An empty expression becomes "v", the loaded value itself, so element-wise code can insert the
// result without a separate case.
std::string epilogueValue(const EmbeddingForwardEpilogue &epilogue) {
    return epilogue.expression.empty() ? std::string("v") : epilogue.expression;
}

/// Includes and the kernel head, in the order the failures are reported: value type, index type,
/// ragged count type, epilogue inputs.
std::string kernelHead(const GeneratedEmbeddingShape &shape, const std::optional<RaggedRuntimeExtent> &extent,
                       const EmbeddingForwardEpilogue &epilogue) {
    // The launch must pass its arguments in the order emitted here: indices, weights, output, the
    // active count if ragged, then the epilogue inputs. The text ends inside the open function
    // body, which the caller has to close. WARPS_PER_BLOCK is fixed at 8, so the token numbering
    // is right only when launched with 256 threads per block.
    std::ostringstream text;
    text << valueIncludes(shape.valueDataType);
    const char *valueType = valueTypeName(shape.valueDataType);
    const char *indexType = indexTypeName(shape.indexDataType);
    const std::string extentArg = activeExtentArg(extent);
    const std::string epilogueArgs = extraArgs(epilogue, shape.valueDataType);
    text << "\nextern \"C\" __global__ void embedding_lookup(\n"
         << "    const " << indexType << "* __restrict__ indices,\n"
         << "    const " << valueType << "* __restrict__ weights,\n"
         << "    " << valueType << "* __restrict__ output" << extentArg << epilogueArgs << ") {\n"
         << "    using ValueT = " << valueType << ";\n"
         << "    constexpr unsigned int WARP_SIZE_EMBEDDING = 32u;\n"
         << "    constexpr unsigned int WARPS_PER_BLOCK = 8u;\n";
    return text.str();
}

// LaneVector is what one lane loads or stores in a single access. Its alignment is its size capped
// at 16 bytes: 2 floats give 8, 4 floats give 16, and 8 floats still give 16. alignas takes only
// powers of two, so sizes below the cap must be powers of two. ValueT and ELEMENTS_PER_LANE must
// already be declared where this text goes.
const char *laneVectorDeclaration() {
    return "    struct alignas((ELEMENTS_PER_LANE * sizeof(ValueT) >= 16u) ? 16u : ELEMENTS_PER_LANE * sizeof(ValueT)) "
           "LaneVector {\n        ValueT value[ELEMENTS_PER_LANE];\n    };\n";
}

/// The range test every kernel applies: an index outside the table (and the padding index when there
/// is one) gives a zero row, so no form reads outside the weights.
std::string zeroRowTest(const GeneratedEmbeddingShape &shape) {
    // Emits only the constants that the zeroRowCondition text compares against; PADDING_INDEX
    // exists exactly when that condition mentions it.
    std::ostringstream text;
    text << "    constexpr unsigned long long VOCABULARY_SIZE = " << shape.vocabularySize << "ull;\n";
    if (shape.hasPadding)
        text << "    constexpr unsigned long long PADDING_INDEX = " << shape.paddingIndex << "ull;\n";
    return text.str();
}

// The text expects a variable named row, already widened to unsigned long long, so 64-bit indices
// are compared without truncation.
const char *zeroRowCondition(const GeneratedEmbeddingShape &shape) {
    return shape.hasPadding ? "row == PADDING_INDEX || row >= VOCABULARY_SIZE" : "row >= VOCABULARY_SIZE";
}

}  // namespace

// Host-side copy of the alignas rule in laneVectorDeclaration; the two must change together, or
// addresses would be checked against a different alignment than the kernel uses. Types other than
// FP32 count as 2 bytes, so 4 FP16 values give 8 and 8 give 16.
uint32_t generatedEmbeddingLaneVectorAlignment(DataType valueDataType, uint32_t elementsPerLane) {
    const uint32_t bytes = elementsPerLane * (valueDataType == DataType::FP32 ? 4u : 2u);
    return bytes >= 16u ? 16u : bytes;
}

// Each warp handles one token at a time and strides by the total number of warps, so tokens are
// split without overlap for whatever grid is launched. With 2 blocks there are 16 warps: warp 3 of
// block 1 is global warp 11 and takes tokens 11, 27, 43 and so on.
std::string generatedEmbeddingExactSource(const GeneratedEmbeddingShape &shape, uint32_t elementsPerLane,
                                          const std::optional<RaggedRuntimeExtent> &raggedRuntimeExtent,
                                          const EmbeddingForwardEpilogue &epilogue) {
    // Elements a warp covers in one pass of the row loop. A row of 768 with 8 elements per lane
    // has a step of 256 and takes 3 passes; lane 5 then starts at elements 40, 296 and 552.
    const uint64_t step = 32ull * elementsPerLane;
    // The zero test comes first because a step of zero would make the remainder undefined. A width
    // that is not a multiple would let the last pass run beyond the row.
    if (elementsPerLane == 0 || shape.embeddingDim % step != 0)
        throw std::runtime_error(
            "Generated EmbeddingLookup exact kernel requires embedding_dim to be a multiple of the warp iteration width.");
    std::ostringstream text;
    text << kernelHead(shape, raggedRuntimeExtent, epilogue)
         << "    constexpr unsigned int ELEMENTS_PER_LANE = " << elementsPerLane << "u;\n"
         << numIndicesDeclaration(shape.numIndices, raggedRuntimeExtent) << "\n"
         << "    constexpr unsigned long long EMBEDDING_DIM = " << shape.embeddingDim << "ull;\n"
         << "    constexpr unsigned long long ELEMENTS_PER_WARP_ITERATION = " << step << "ull;\n"
         << zeroRowTest(shape) << "\n"
         << laneVectorDeclaration()
         << "    const unsigned int lane = threadIdx.x & (WARP_SIZE_EMBEDDING - 1u);\n"
         << "    const unsigned int warpInBlock = threadIdx.x >> 5;\n"
         << "    const unsigned long long globalWarp = static_cast<unsigned long long>(blockIdx.x) * WARPS_PER_BLOCK + "
            "warpInBlock;\n"
         << "    const unsigned long long totalWarps = static_cast<unsigned long long>(gridDim.x) * WARPS_PER_BLOCK;\n"
         << "    for (unsigned long long token = globalWarp; token < NUM_INDICES; token += totalWarps) {\n"
         << "        const unsigned long long row = static_cast<unsigned long long>(indices[token]);\n"
         << "        ValueT* outBase = output + token * EMBEDDING_DIM;\n";
    // Without an epilogue whole lane vectors are copied from weights to output, so both addresses
    // need the lane vector's alignment. A zero row is written and skipped before any weights
    // address is formed from its index.
    if (epilogue.expression.empty()) {
        text << "        if (" << zeroRowCondition(shape) << ") {\n"
             << "            for (unsigned long long dimBase = 0; dimBase < EMBEDDING_DIM; dimBase += "
                "ELEMENTS_PER_WARP_ITERATION)\n"
             << "                *reinterpret_cast<LaneVector*>(outBase + dimBase + lane * ELEMENTS_PER_LANE) = "
                "LaneVector{};\n"
             << "            continue;\n"
             << "        }\n"
             << "        const ValueT* rowBase = weights + row * EMBEDDING_DIM;\n"
             << "        for (unsigned long long dimBase = 0; dimBase < EMBEDDING_DIM; dimBase += "
                "ELEMENTS_PER_WARP_ITERATION) {\n"
             << "            const unsigned long long laneBase = dimBase + lane * ELEMENTS_PER_LANE;\n"
             << "            *reinterpret_cast<LaneVector*>(outBase + laneBase) = *reinterpret_cast<const "
                "LaneVector*>(rowBase + laneBase);\n"
             << "        }\n";
    } else {
        // With an epilogue a zero row still goes through the expression with v equal to 0, so the
        // output is the expression's result for 0, not necessarily 0. The expression can use v,
        // the argN inputs and linear, the element's flat position in the output. The conditional
        // reads weights only for a valid row. Reads are per element, while the store is still one
        // lane vector.
        text << "        const bool zeroRow = " << zeroRowCondition(shape) << ";\n"
             << "        for (unsigned long long dimBase = 0; dimBase < EMBEDDING_DIM; dimBase += "
                "ELEMENTS_PER_WARP_ITERATION) {\n"
             << "            const unsigned long long laneBase = dimBase + lane * ELEMENTS_PER_LANE;\n"
             << "            LaneVector out{};\n"
             << "#pragma unroll\n"
             << "            for (unsigned int i = 0; i < ELEMENTS_PER_LANE; ++i) {\n"
             << "                const unsigned long long linear = token * EMBEDDING_DIM + laneBase + i;\n"
             << "                const ValueT v = zeroRow ? ValueT{} : weights[row * EMBEDDING_DIM + laneBase + i];\n"
             << "                out.value[i] = static_cast<ValueT>(" << epilogueValue(epilogue) << ");\n"
             << "            }\n"
             << "            *reinterpret_cast<LaneVector*>(outBase + laneBase) = out;\n"
             << "        }\n";
    }
    // Closes the token loop and then the function opened by kernelHead.
    text << "    }\n}\n";
    return text.str();
}

// Splits each warp into groups of lanes, one token per group, so short rows don't leave most of
// the warp idle. Groups are numbered across the grid and stride by the total group count, as warps
// do in the exact kernel.
std::string generatedEmbeddingTinySource(const GeneratedEmbeddingShape &shape, bool vectorAccess,
                                         const std::optional<RaggedRuntimeExtent> &raggedRuntimeExtent,
                                         const EmbeddingForwardEpilogue &epilogue) {
    const uint64_t d = shape.embeddingDim;
    if (d == 0 || d > 32)
        throw std::runtime_error("Generated tiny EmbeddingLookup kernel requires embedding_dim <= 32.");
    // Every group size divides 32, so groups fill a warp exactly, and a lane holds 1 or 2
    // elements. Width 3 gives 4 lanes of 1, width 12 gives 8 lanes of 2, and width 20 gives 16
    // lanes of 2.
    const uint32_t groupSize = d <= 1 ? 1 : d == 2 ? 2 : d <= 4 ? 4 : d <= 16 ? 8 : 16;
    const uint32_t elementsPerLane = static_cast<uint32_t>((d + groupSize - 1) / groupSize);
    // Vector access is allowed only when the lanes cover the row exactly, which holds for widths
    // 1, 2, 4, 8, 16 and 32. For width 12 the 8 lanes span 16 elements, and vector stores by lanes
    // 6 and 7 would land in the next token's row.
    const bool full = vectorAccess && d == static_cast<uint64_t>(groupSize) * elementsPerLane;
    const std::string expression = epilogueValue(epilogue);
    std::ostringstream text;
    // The group's first lane loads the index and __shfl_sync hands it to the others. The mask
    // names only the group's own lanes, which share a token and so leave the loop together, while
    // other groups may finish earlier. For group size 8, lane 21 is in group 2 as logical lane 5;
    // its mask is 0x00FF0000 and the shuffle reads from lane 16.
    text << kernelHead(shape, raggedRuntimeExtent, epilogue)
         << "    constexpr unsigned int GROUP_SIZE = " << groupSize << "u;\n"
         << "    constexpr unsigned int GROUPS_PER_WARP = WARP_SIZE_EMBEDDING / GROUP_SIZE;\n"
         << "    constexpr unsigned int ELEMENTS_PER_LANE = " << elementsPerLane << "u;\n"
         << numIndicesDeclaration(shape.numIndices, raggedRuntimeExtent) << "\n"
         << "    constexpr unsigned long long EMBEDDING_DIM = " << d << "ull;\n"
         << zeroRowTest(shape) << "\n"
         << laneVectorDeclaration()
         << "    const unsigned int lane = threadIdx.x & (WARP_SIZE_EMBEDDING - 1u);\n"
         << "    const unsigned int warpInBlock = threadIdx.x >> 5;\n"
         << "    const unsigned int logicalLane = lane % GROUP_SIZE;\n"
         << "    const unsigned int groupInWarp = lane / GROUP_SIZE;\n"
         << "    const unsigned long long globalGroup = static_cast<unsigned long long>(blockIdx.x) * WARPS_PER_BLOCK * "
            "GROUPS_PER_WARP + static_cast<unsigned long long>(warpInBlock) * GROUPS_PER_WARP + groupInWarp;\n"
         << "    const unsigned long long totalGroups = static_cast<unsigned long long>(gridDim.x) * WARPS_PER_BLOCK * "
            "GROUPS_PER_WARP;\n"
         << "    const unsigned int groupMask = static_cast<unsigned int>(((1ull << GROUP_SIZE) - 1ull) << (groupInWarp * "
            "GROUP_SIZE));\n"
         << "    for (unsigned long long token = globalGroup; token < NUM_INDICES; token += totalGroups) {\n"
         << "        unsigned long long row = 0;\n"
         << "        if (logicalLane == 0u) row = static_cast<unsigned long long>(indices[token]);\n"
         << "        row = __shfl_sync(groupMask, row, groupInWarp * GROUP_SIZE);\n"
         << "        const unsigned long long laneBase = static_cast<unsigned long long>(logicalLane) * ELEMENTS_PER_LANE;\n"
         << "        ValueT* outBase = output + token * EMBEDDING_DIM;\n"
         << "        const bool zeroRow = " << zeroRowCondition(shape) << ";\n";
    if (full) {
        if (epilogue.expression.empty()) {
            // The conditional evaluates only the chosen side, so a zero row never loads from
            // weights.
            text << "        *reinterpret_cast<LaneVector*>(outBase + laneBase) = zeroRow ? LaneVector{} : "
                    "*reinterpret_cast<const LaneVector*>(weights + row * EMBEDDING_DIM + laneBase);\n";
        } else {
            // Same rule as the exact kernel: the expression also runs for zero rows, with v equal
            // to 0, and the finished vector is stored once.
            text << "        const unsigned long long linearBase = token * EMBEDDING_DIM + laneBase;\n"
                 << "        LaneVector out{};\n"
                 << "#pragma unroll\n"
                 << "        for (unsigned int i = 0; i < ELEMENTS_PER_LANE; ++i) {\n"
                 << "            const unsigned long long linear = linearBase + i;\n"
                 << "            const ValueT v = zeroRow ? ValueT{} : weights[row * EMBEDDING_DIM + laneBase + i];\n"
                 << "            out.value[i] = static_cast<ValueT>(" << expression << ");\n"
                 << "        }\n"
                 << "        *reinterpret_cast<LaneVector*>(outBase + laneBase) = out;\n";
        }
    } else {
        // Element-wise form for partly filled groups or insufficient alignment; it serves both
        // with and without an epilogue, as the expression is then just v. Slots past the row end
        // are skipped: with width 12, lanes 6 and 7 cover 12 to 15 and write nothing, though they
        // still take part in the shuffle. The cast of linear to void avoids an unused-variable
        // warning when the expression doesn't mention it.
        text << "#pragma unroll\n"
             << "        for (unsigned int i = 0; i < ELEMENTS_PER_LANE; ++i) {\n"
             << "            const unsigned long long dim = laneBase + i;\n"
             << "            if (dim >= EMBEDDING_DIM) continue;\n"
             << "            const unsigned long long linear = token * EMBEDDING_DIM + dim;\n"
             << "            const ValueT v = zeroRow ? ValueT{} : weights[row * EMBEDDING_DIM + dim];\n"
             << "            (void)linear;\n"
             << "            outBase[dim] = static_cast<ValueT>(" << expression << ");\n"
             << "        }\n";
    }
    text << "    }\n}\n";
    return text.str();
}

}  // namespace VexaImplementation
