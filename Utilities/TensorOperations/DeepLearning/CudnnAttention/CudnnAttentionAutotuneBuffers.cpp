// Synthetic autotuning buffers of the attention graphs; every size and offset is checked before
// anything is allocated for it.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionAutotuneBuffers.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionGraphs.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionTensorChecks.h"

#include <cuda_runtime.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace AttentionAutotune {

namespace {

// Builds placeholder inputs and outputs for timing an attention graph on the GPU.
// makeAutotuneBuffers reads the descriptor, decides which tensors the forward or backward graph
// needs, and passes each to an add function that allocates it, queues its contents on the stream
// and records it under its uid. The size and length helpers throw on overflow or bad geometry
// before the memory they describe is allocated. AutotuneBuffers pairs bare addresses in
// variantPack with the owning tensors, so it must outlive each use of those addresses.
constexpr uint32_t kBufferAlignment = 256;
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

std::string named(std::string_view name) { return std::string(name) + "."; }

}  // namespace

// Tests by division before multiplying, so the product itself cannot wrap; a zero `a` skips the
// division and gives 0.
uint64_t checkedMul(uint64_t a, uint64_t b, std::string_view name) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        throw std::runtime_error("cuDNN attention autotune buffer size overflow for " + named(name));
    return a * b;
}

// Returns the number of elements from the first to the last one the strides can reach, not the
// product of the dimensions. Dimensions {2, 3} with strides {4, 1} reach offset 1*4 + 2*1 = 6, so
// 7 elements are needed, although only 6 are addressed. A zero stride is allowed and adds nothing
// to the span.
uint64_t storageElementsForSpec(const AttentionTensorSpec &spec, std::string_view name) {
    if (spec.dims.empty() || spec.dims.size() != spec.strides.size())
        throw std::runtime_error("cuDNN attention autotune requires a valid tensor spec for " + named(name));
    // Packed ragged storage holds tokens back to back, so its size is token capacity * dims[1] *
    // dims[3]; the strides and the padded length in dims[2] play no part.
    if (spec.ragged && spec.packedTokenCapacity > 0) {
        if (spec.dims.size() != 4 || spec.dims[1] <= 0 || spec.dims[3] <= 0)
            throw std::runtime_error("cuDNN attention autotune requires valid packed-ragged H/D dimensions for " + named(name));
        return checkedMul(checkedMul(static_cast<uint64_t>(spec.packedTokenCapacity), static_cast<uint64_t>(spec.dims[1]), name),
                          static_cast<uint64_t>(spec.dims[3]), name);
    }
    uint64_t last = 0;
    for (size_t i = 0; i < spec.dims.size(); ++i) {
        if (spec.dims[i] <= 0 || spec.strides[i] < 0)
            throw std::runtime_error("cuDNN attention autotune requires positive dimensions/non-negative strides for " + named(name));
        const uint64_t step = checkedMul(static_cast<uint64_t>(spec.dims[i] - 1), static_cast<uint64_t>(spec.strides[i]), name);
        if (step > std::numeric_limits<uint64_t>::max() - last)
            throw std::runtime_error("cuDNN attention autotune buffer span overflow for " + named(name));
        last += step;
    }
    // The last reachable offset may itself be the largest uint64, in which case adding 1 would
    // wrap to 0.
    if (last == std::numeric_limits<uint64_t>::max())
        throw std::runtime_error("cuDNN attention autotune buffer span overflow for " + named(name));
    return last + 1;
}

// Gives one length per batch entry. Dense specs use the full dims[2] for each; ragged ones spread
// the total token capacity as evenly as possible, the first entries taking the remainder. A total
// of 10 over 4 sequences gives 3, 3, 2, 2, which sums to exactly 10.
std::vector<int32_t> representativeSequenceLengths(const AttentionTensorSpec &spec, std::string_view name) {
    if (spec.dims.size() != 4)
        throw std::runtime_error("cuDNN attention autotune sequence tensor must be rank 4 for " + named(name));
    const int64_t b = spec.dims[0], s = spec.dims[2];
    if (b < 1 || b > kInt32Max || s < 1 || s > kInt32Max)
        throw std::runtime_error("cuDNN attention autotune sequence geometry must fit INT32.");
    if (!spec.ragged) return std::vector<int32_t>(static_cast<size_t>(b), static_cast<int32_t>(s));
    const int64_t total = semanticMaxTotalTokens(spec, name);
    const int64_t each = total / b, rest = total % b;
    // With a remainder, the first sequences get each + 1 tokens, so each == s is acceptable only
    // when the division is exact. Passing this test also keeps the lengths within INT32, since s
    // already is.
    if (each > s || (each == s && rest > 0))
        throw std::runtime_error("cuDNN attention autotune ragged total capacity exceeds B*S_max for " + named(name));
    std::vector<int32_t> lengths(static_cast<size_t>(b));
    for (int64_t i = 0; i < b; ++i) lengths[static_cast<size_t>(i)] = static_cast<int32_t>(each + (i < rest ? 1 : 0));
    return lengths;
}

// Turns lengths into running element offsets with a leading 0, so there is one more offset than
// there are lengths and the last is the total. Lengths {3, 2} at 8 elements per token give {0, 24,
// 40}.
std::vector<int32_t> elementOffsets(const std::vector<int32_t> &lengths, int64_t elementsPerToken) {
    if (elementsPerToken <= 0) throw std::runtime_error("cuDNN attention autotune elements-per-token must be positive.");
    std::vector<int32_t> offsets{0};
    offsets.reserve(lengths.size() + 1);
    int64_t tokens = 0;
    for (int32_t length : lengths) {
        // The total may stay 0 while leading lengths are 0; the tokens > 0 test below then avoids
        // dividing by zero.
        tokens += length;
        // tokens <= 2^31 * entries, so only the product can leave int64; compare by division.
        if (tokens > 0 && elementsPerToken > kInt32Max / tokens)
            throw std::runtime_error("cuDNN attention autotune ragged element offset exceeds INT32.");
        offsets.push_back(static_cast<int32_t>(tokens * elementsPerToken));
    }
    return offsets;
}

// Allocates at least one byte, so a request for 0 bytes still gets a buffer, and clears it on the
// stream. The address goes into variantPack while the tensor moves into `tensors`, which keeps the
// memory alive.
void addRawBuffer(AutotuneBuffers &buffers, TensorPlacement placement, int64_t uid, uint64_t bytes, Stream stream,
                  std::string_view) {
    Tensor buffer(placement, TensorDescriptor(DataType::UINT8, {std::max<uint64_t>(bytes, 1)}), kBufferAlignment);
    buffer.memsetAsync(stream, 0);
    buffers.variantPack[uid] = buffer.getMemPtr<void>();
    buffers.tensors.push_back(std::move(buffer));
}

void addSpecBuffer(AutotuneBuffers &buffers, TensorPlacement placement, int64_t uid, const AttentionTensorSpec &spec,
                   Stream stream, std::string_view name) {
    const uint64_t elements = storageElementsForSpec(spec, name);
    const double elementBytes = TensorDescriptor::getElementSizeInBytes(spec.dtype);
    const uint64_t wholeBytes = static_cast<uint64_t>(std::ceil(elementBytes));
    uint64_t bytes = checkedMul(elements, wholeBytes, name);
    // Types smaller than a byte are packed: 7 elements of 0.5 bytes take ceil(3.5) = 4 bytes. The
    // product above then serves only as an overflow check, at one byte per element.
    if (elementBytes < 1.0) bytes = static_cast<uint64_t>(std::ceil(static_cast<double>(elements) * elementBytes));
    addRawBuffer(buffers, placement, uid, bytes, stream, name);
}

void addInt32Vector(AutotuneBuffers &buffers, TensorPlacement placement, int64_t uid, const std::vector<int32_t> &values,
                    Stream stream, std::string_view name) {
    Tensor vector(placement, TensorDescriptor(DataType::INT32, {static_cast<uint64_t>(values.size())}));
    // The copy below writes values.size() INT32 entries, so the tensor must have exactly that type
    // and count.
    if (vector.getDataType() != DataType::INT32 || vector.getTotalNumElements() != values.size())
        throw std::runtime_error("Invalid cuDNN attention autotune INT32 tensor for " + named(name));
    ScopedGpu gpu(placement.getDeviceNum());
    // The source is pageable: the copy takes it at call time, so the vector may go when this returns.
    const cudaError_t status = cudaMemcpyAsync(vector.getMemPtr<void>(), values.data(), values.size() * sizeof(int32_t),
                                               cudaMemcpyHostToDevice, stream.getStream());
    if (status != cudaSuccess)
        throw std::runtime_error("Failed to upload cuDNN attention autotune metadata for " + std::string(name) + ": " +
                                 cudaGetErrorString(status));
    buffers.variantPack[uid] = vector.getMemPtr<void>();
    buffers.tensors.push_back(std::move(vector));
}

void addScalar(AutotuneBuffers &buffers, TensorPlacement placement, int64_t uid, DataType dataType, double value, Stream stream) {
    Tensor scalar(placement, TensorDescriptor(dataType, {1}));
    scalar.fill(value, stream);
    buffers.variantPack[uid] = scalar.getMemPtr<void>();
    buffers.tensors.push_back(std::move(scalar));
}

}  // namespace AttentionAutotune

// Expects four-dimensional q, k and v specs and reads their sizes up front. The fills and uploads
// are queued on `stream`, so graph executions that use these buffers must be ordered after them,
// most simply by running on the same stream.
AutotuneBuffers makeAutotuneBuffers(const CudnnAttentionDescriptor &d, bool backward, Stream stream) {
    using namespace AttentionAutotune;
    using U = CudnnAttentionUids;
    const TensorPlacement placement(TensorPlacement::MemDevices::GPU, stream.getGpuNum());
    AutotuneBuffers buffers;
    const uint64_t b = static_cast<uint64_t>(d.q.dims.at(0)), hq = static_cast<uint64_t>(d.q.dims.at(1));
    const uint64_t sq = static_cast<uint64_t>(d.q.dims.at(2)), dqk = static_cast<uint64_t>(d.q.dims.at(3));
    const uint64_t hkv = static_cast<uint64_t>(d.k.dims.at(1)), dv = static_cast<uint64_t>(d.v.dims.at(3));

    addSpecBuffer(buffers, placement, U::q, d.q, stream, "q");
    addSpecBuffer(buffers, placement, U::k, d.k, stream, "k");
    addSpecBuffer(buffers, placement, U::v, d.v, stream, "v");
    // The output is bound in both passes: the forward graph writes it and the backward graph reads
    // it.
    addSpecBuffer(buffers, placement, U::o, d.o, stream, "o");

    // There is one 4-byte value per batch entry, head and query position: 2 * 8 * 16 positions
    // take 1024 bytes. The backward pass needs this buffer even when generateStats is off.
    const uint64_t statsElements = checkedMul(checkedMul(b, hq, "stats"), sq, "stats");
    if (d.generateStats || backward) addRawBuffer(buffers, placement, U::stats, checkedMul(statsElements, 4, "stats"), stream, "stats");

    if (d.useScoreBias) {
        // A descriptor may ask for a bias without giving its layout; a full dense one in the
        // compute type is then assumed.
        const AttentionTensorSpec bias = d.scoreBias ? *d.scoreBias : fullDenseScoreBiasSpec(d, d.computeDataType);
        addSpecBuffer(buffers, placement, U::bias, bias, stream, "bias");
        if (backward) addSpecBuffer(buffers, placement, U::dBias, scoreDBiasSpecOrDefault(d), stream, "dBias");
    }
    // Each gradient has the shape and type of its forward tensor, so the same spec sizes both. dO
    // is an input here, while dQ, dK and dV are results.
    if (backward) {
        addSpecBuffer(buffers, placement, U::dO, d.o, stream, "dO");
        addSpecBuffer(buffers, placement, U::dQ, d.q, stream, "dQ");
        addSpecBuffer(buffers, placement, U::dK, d.k, stream, "dK");
        addSpecBuffer(buffers, placement, U::dV, d.v, stream, "dV");
    }

    // These lengths are computed even without a padding mask, because the ragged offsets below use
    // them too.
    const std::vector<int32_t> queryLengths = representativeSequenceLengths(d.q, "query");
    std::vector<int32_t> keyValueLengths = representativeSequenceLengths(d.k, "key/value");
    if (d.usePagedKv) {
        // The k spec describes the page container; the graph wants one length per sequence, and the
        // longest one the pages can hold is as representative as any.
        keyValueLengths.assign(static_cast<size_t>(b), static_cast<int32_t>(d.pagedKv.maxSequenceLengthKv));
    }
    if (d.usePaddingMask) {
        addInt32Vector(buffers, placement, U::seqLenQ, queryLengths, stream, "query sequence lengths");
        addInt32Vector(buffers, placement, U::seqLenKv, keyValueLengths, stream, "key/value sequence lengths");
    }

    // In the forward pass each tensor gets offsets only if its own spec is ragged. In the backward
    // pass one ragged side is enough to need query, key and value offsets, and a mismatch between
    // the sides adds the output's. With a ragged q and a dense k and o, backward binds all four
    // offset vectors, forward only the query's.
    const bool oneSideRagged = d.q.ragged != d.k.ragged;
    const bool queryOffsets = backward ? (d.q.ragged || d.k.ragged) : d.q.ragged;
    const bool outputOffsets = backward ? (d.o.ragged || oneSideRagged) : d.o.ragged;
    const bool keyValueOffsets = backward ? (d.q.ragged || d.k.ragged) : d.k.ragged;
    if (queryOffsets || outputOffsets) {
        const std::vector<int32_t> tokens = d.q.ragged ? queryLengths : representativeSequenceLengths(d.q, "dense query");
        if (queryOffsets)
            addInt32Vector(buffers, placement, U::raggedOffsetQ, elementOffsets(tokens, static_cast<int64_t>(hq * dqk)), stream,
                           "query ragged offsets");
        // The output has the query's tokens and heads but the value's depth, so its offsets
        // advance by hq * dv per token rather than hq * dqk.
        if (outputOffsets)
            addInt32Vector(buffers, placement, U::raggedOffsetO, elementOffsets(tokens, static_cast<int64_t>(hq * dv)), stream,
                           "output ragged offsets");
    }
    if (keyValueOffsets) {
        // A dense k takes its lengths from its own spec again, because paging may have replaced
        // keyValueLengths above.
        const std::vector<int32_t> tokens = d.k.ragged ? keyValueLengths : representativeSequenceLengths(d.k, "dense key/value");
        // Keys share the query's depth while values have their own, so the same tokens give
        // different offsets. With hkv = 2, dqk = 8 and dv = 4, one token advances the key offset
        // by 16 and the value offset by 8.
        addInt32Vector(buffers, placement, U::raggedOffsetK, elementOffsets(tokens, static_cast<int64_t>(hkv * dqk)), stream,
                       "key ragged offsets");
        addInt32Vector(buffers, placement, U::raggedOffsetV, elementOffsets(tokens, static_cast<int64_t>(hkv * dv)), stream,
                       "value ragged offsets");
    }

    // Philox dropout needs only a seed and an offset, both 0 here. Otherwise the forward graph
    // gets an explicit mask of one byte per attention score, b * hq * sq * skv in all, and a scale
    // of 1.
    if (d.dropoutProbability > 0.0f) {
        if (d.usePhiloxDropout) {
            addScalar(buffers, placement, U::dropoutSeed, DataType::INT64, 0.0, stream);
            addScalar(buffers, placement, U::dropoutOffset, DataType::INT64, 0.0, stream);
        } else if (!backward) {
            const uint64_t skv = static_cast<uint64_t>(d.keyValueLength());
            const uint64_t mask = checkedMul(checkedMul(checkedMul(b, hq, "dropout mask"), sq, "dropout mask"), skv, "dropout mask");
            addRawBuffer(buffers, placement, U::dropoutMask, std::max<uint64_t>(1, mask), stream, "dropout mask");
            addScalar(buffers, placement, U::dropoutScale, DataType::FP32, 1.0, stream);
        }
    }

    // Each table holds its page count times b entries, all zero; 3 pages and 2 sequences make 6. K
    // and V are counted separately, so their tables may differ in length.
    if (!backward && d.usePagedKv) {
        const size_t pagesK = static_cast<size_t>(pagedKvPageCountForTable(d, "page_table_k"));
        const size_t pagesV = static_cast<size_t>(pagedKvPageCountForTable(d, "page_table_v"));
        addInt32Vector(buffers, placement, U::pageTableK, std::vector<int32_t>(pagesK * b, 0), stream, "K page table");
        addInt32Vector(buffers, placement, U::pageTableV, std::vector<int32_t>(pagesV * b, 0), stream, "V page table");
    }

    // Scale and descale factors are 1, which leaves values unchanged, and the amax slots start at
    // 0. The lists differ by pass because the output changes role: forward produces it and binds
    // scaleO and amaxO, while backward consumes it and binds descaleO.
    if (d.useFp8) {
        const std::vector<int64_t> ones = backward ? std::vector<int64_t>{U::descaleQ, U::descaleK, U::descaleV, U::descaleO, U::descaleDO,
                                                                          U::descaleS, U::descaleDP, U::scaleS, U::scaleDQ, U::scaleDK,
                                                                          U::scaleDV, U::scaleDP}
                                                   : std::vector<int64_t>{U::descaleQ, U::descaleK, U::descaleV, U::descaleS, U::scaleS, U::scaleO};
        const std::vector<int64_t> zeros = backward ? std::vector<int64_t>{U::amaxDQ, U::amaxDK, U::amaxDV, U::amaxDP}
                                                    : std::vector<int64_t>{U::amaxS, U::amaxO};
        for (int64_t uid : ones) addScalar(buffers, placement, uid, DataType::FP32, 1.0, stream);
        for (int64_t uid : zeros) addScalar(buffers, placement, uid, DataType::FP32, 0.0, stream);
    }
    return buffers;
}

}  // namespace VexaImplementation
