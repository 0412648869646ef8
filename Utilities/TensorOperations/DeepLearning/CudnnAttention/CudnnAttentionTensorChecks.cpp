// Run-time checks of the tensors bound to a cuDNN attention graph.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionTensorChecks.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

std::string typeNameCudnnAttentionTensorChecks(DataType type) { return TensorDescriptor::getElementTypeName(type); }

std::string tensorPrefix(std::string_view name) { return "cuDNN attention tensor '" + std::string(name) + "' "; }

// Tensors report unsigned 64-bit sizes while the graph specs hold signed ones. A value above 2^63
// - 1 would turn negative in the cast, so it is refused first; 2^63 - 1 itself still passes.
int64_t asInt64(uint64_t value) {
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throwInvalidAttention("tensor dimension is too large for cuDNN Frontend int64 dimensions");
    return static_cast<int64_t>(value);
}

// Converts through the scalar overload, so a single oversized entry rejects the whole list. An
// empty list stays empty. Dimensions and strides both go through here, which lets them be compared
// directly with the int64 vectors of a spec.
std::vector<int64_t> asInt64(const std::vector<uint64_t> &values) {
    std::vector<int64_t> result;
    result.reserve(values.size());
    for (uint64_t value : values) result.push_back(asInt64(value));
    return result;
}

// The index tensors' messages name their type in capitals ("INT32"), the data tensors' as the type name.
void requireDtype(const Tensor &tensor, DataType expected, std::string_view name, const char *expectedText = nullptr) {
    // `expectedText` only changes the wording of the message, never the comparison. When it is
    // null, the message uses the expected type's own name.
    if (tensor.getDataType() != expected)
        throw std::invalid_argument(
            tensorPrefix(name) + "dtype mismatch. Expected " +
            (expectedText ? std::string(expectedText) : typeNameCudnnAttentionTensorChecks(expected)) + ", got " +
            typeNameCudnnAttentionTensorChecks(tensor.getDataType()));
}

void requireDims(const Tensor &tensor, const std::vector<int64_t> &expected, std::string_view name) {
    const std::vector<int64_t> dims = asInt64(tensor.getDimensions());
    // Vector comparison covers the rank as well as the extents: a tensor of [8] fails against {8,
    // 1}. Nothing is broadcast or squeezed here.
    if (dims != expected)
        throw std::invalid_argument(tensorPrefix(name) + "dimension mismatch. Expected " + joinInts(expected) + ", got " + joinInts(dims));
}

// Strides count elements, not bytes, and must match entry by entry. That includes the stride of a
// dimension of size 1, although it never moves the address: for dims [1, 4], strides {1, 1} are
// refused when {4, 1} is expected.
void requireStrides(const Tensor &tensor, const std::vector<int64_t> &expected, std::string_view name) {
    const std::vector<int64_t> strides = asInt64(tensor.getStridesElements());
    if (strides != expected)
        throw std::invalid_argument(tensorPrefix(name) + "stride mismatch. Expected " + joinInts(expected) + ", got " +
                                    joinInts(strides));
}

int64_t ceilDivPositive(int64_t numerator, int64_t denominator) {
    if (numerator <= 0 || denominator <= 0) throw std::invalid_argument("ceilDivPositive requires positive operands");
    // Adding the remainder test instead of `denominator - 1` to the numerator keeps large
    // numerators from overflowing. For example 10 / 4 gives 2 + 1 = 3, and 8 / 4 gives 2 + 0 = 2.
    return numerator / denominator + (numerator % denominator != 0);
}

}  // namespace

// The other checks call this before they read a tensor's type, dimensions or placement, so an
// empty tensor is reported as such and not as a mismatch.
void requireInitialized(const Tensor &tensor, std::string_view name) {
    if (!tensor.isInitialized()) throw std::invalid_argument(tensorPrefix(name) + "is uninitialized");
}

void requireGpuTensor(const Tensor &tensor, std::string_view name, int gpu) {
    requireInitialized(tensor, name);
    const TensorPlacement placement = tensor.getPlacement();
    // The kind of memory is settled before the device number, because comparing the number with
    // `gpu` only means something for GPU memory.
    if (placement.getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument(tensorPrefix(name) + "must be on GPU memory");
    if (placement.getDeviceNum() != gpu)
        throw std::invalid_argument(tensorPrefix(name) + "is on GPU " + std::to_string(placement.getDeviceNum()) +
                                    " but stream is on GPU " + std::to_string(gpu));
}

void requireOptionalGpuTensor(const std::optional<Tensor> &tensor, std::string_view name, int gpu) {
    // An absent tensor gets its own message here, before the dereference below. A present one goes
    // through the same checks as a mandatory tensor.
    if (!tensor)
        throw std::invalid_argument("cuDNN attention requires optional tensor '" + std::string(name) + "' but it was not provided");
    requireGpuTensor(*tensor, name, gpu);
}

void requireTensorMatchesSpec(const Tensor &tensor, const AttentionTensorSpec &spec, std::string_view name) {
    requireInitialized(tensor, name);
    requireDtype(tensor, spec.dtype, name);
    const std::vector<int64_t> dims = asInt64(tensor.getDimensions());
    // A dense spec accepts exactly one layout: its own dimensions with its own strides. The rest
    // of the function handles ragged specs, which accept two.
    if (!spec.ragged) {
        requireDims(tensor, spec.dims, name);
        requireStrides(tensor, spec.strides, name);
        return;
    }
    if (spec.dims.size() != 4)
        throw std::invalid_argument("cuDNN ragged attention tensor '" + std::string(name) + "' descriptor must be rank 4.");
    // An explicit packed capacity of at least 1 wins; otherwise the token total is derived from
    // the spec. The packed form must have this full capacity as its first extent, not the number
    // of tokens currently in use.
    const int64_t tokens = spec.packedTokenCapacity >= 1 ? spec.packedTokenCapacity : semanticMaxTotalTokens(spec, name);
    // Heads sit at index 1 and the head size at index 3, which is why the rank is checked first.
    // With 100 tokens, 8 heads and head size 64, the packed form is [100, 8, 64].
    const int64_t heads = spec.dims[1], headDim = spec.dims[3];
    const std::vector<int64_t> packed{tokens, heads, headDim};
    if (dims == spec.dims) {
        requireStrides(tensor, spec.strides, name);
    } else if (dims == packed) {
        // The packed form has one dimension fewer than the spec, so the spec's strides can't
        // apply. It must be contiguous instead: 8 heads of size 64 need strides {512, 64, 1}.
        requireStrides(tensor, {heads * headDim, headDim, 1}, name);
    } else {
        throw std::invalid_argument("cuDNN ragged attention tensor '" + std::string(name) + "' dimension mismatch. Expected BSHD " +
                                    joinInts(spec.dims) + " or packed THD " + joinInts(packed) + ", got " + joinInts(dims));
    }
}

void requireSeqLenMatchesDescriptor(const Tensor &tensor, const CudnnAttentionDescriptor &descriptor, std::string_view name) {
    requireInitialized(tensor, name);
    requireDtype(tensor, DataType::INT32, name, "INT32");
    // One length per sequence. Only the shape is checked; the lengths themselves are not read.
    requireDims(tensor, {descriptor.batchSize()}, name);
}

void requireRaggedOffsetMatchesDescriptor(const Tensor &tensor, const CudnnAttentionDescriptor &descriptor, std::string_view name) {
    requireInitialized(tensor, name);
    requireDtype(tensor, DataType::INT32, name, "INT32");
    // Offsets are boundaries, so B sequences need one more entry than there are sequences: entries
    // i and i + 1 enclose sequence i, and a batch of 4 needs 5 entries.
    requireDims(tensor, {descriptor.batchSize() + 1}, name);
}

int64_t pagedKvPageCountForTable(const CudnnAttentionDescriptor &descriptor, std::string_view name) {
    // The role name alone picks the table, and the search is case-sensitive: "pageTableV" selects
    // V, while "pageTableK" contains none of the patterns and falls through to K. A new role name
    // therefore has to be chosen with these patterns in mind.
    const bool valueTable =
        name.find('V') != std::string_view::npos || name.find("_v") != std::string_view::npos || name.find("v_") != std::string_view::npos;
    // Index 2 of the key or value dims is the page size in the paged layout. K and V are looked up
    // separately, so their page counts may differ. A maximum length of 1000 with pages of 128
    // gives 7 full pages plus a remainder, so 8.
    const int64_t pageSize = valueTable ? descriptor.v.dims.at(2) : descriptor.k.dims.at(2);
    return ceilDivPositive(descriptor.pagedKv.maxSequenceLengthKv, pageSize);
}

void requirePagedKvTableMatchesDescriptor(const Tensor &tensor, const CudnnAttentionDescriptor &descriptor, std::string_view name) {
    requireInitialized(tensor, name);
    requireDtype(tensor, DataType::INT32, name, "INT32");
    requireDims(tensor, {descriptor.batchSize(), 1, pagedKvPageCountForTable(descriptor, name), 1}, name);
}

void requireDropoutScalarMatchesDescriptor(const Tensor &tensor, std::string_view name) {
    requireInitialized(tensor, name);
    requireDtype(tensor, DataType::INT64, name, "INT64");
    // Strides are not compared, since a single element is at offset zero whatever they are.
    requireDims(tensor, {1, 1, 1, 1}, name);
}

void requireFp8ScaleScalarMatchesDescriptor(const Tensor &tensor, std::string_view name) {
    requireInitialized(tensor, name);
    // The comparisons are written out here instead of going through requireDtype and requireDims
    // so that the messages say the tensor is an FP8 scalar.
    const std::string prefix = "cuDNN FP8 attention scalar '" + std::string(name) + "' ";
    if (tensor.getDataType() != DataType::FP32)
        throw std::invalid_argument(prefix + "dtype mismatch. Expected FP32, got " +
                                    typeNameCudnnAttentionTensorChecks(tensor.getDataType()));
    const std::vector<int64_t> dims = asInt64(tensor.getDimensions());
    if (dims != std::vector<int64_t>{1, 1, 1, 1})
        throw std::invalid_argument(prefix + "dimension mismatch. Expected [1,1,1,1], got " + joinInts(dims));
}

void requireDropoutMaskMatchesDescriptor(const Tensor &mask, const Tensor &scale, const CudnnAttentionDescriptor &descriptor) {
    requireInitialized(mask, "dropoutMask");
    requireDtype(mask, DataType::BOOLEAN, "dropoutMask");
    // The expected shape comes from the descriptor's full score space, so a mask that relies on
    // broadcasting over heads or batch is refused.
    const std::vector<int64_t> dims = denseScoreBiasDimensions(descriptor);
    requireDims(mask, dims, "dropoutMask");
    std::vector<int64_t> strides(dims.size(), 1);
    // Builds contiguous strides from the last dimension backwards. The condition tests `i` before
    // decrementing it, so the body runs with i from size - 1 down to 1, and an empty list ends at
    // once without wrapping. Dims [2, 8, 16, 32] give strides [4096, 512, 32, 1].
    for (size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
    requireStrides(mask, strides, "dropoutMask");
    requireInitialized(scale, "dropoutScale");
    requireDtype(scale, DataType::FP32, "dropoutScale");
    requireDims(scale, {1, 1, 1, 1}, "dropoutScale");
}

AttentionTensorSpec tensorSpecForBiasTensor(const Tensor &tensor) {
    // Only metadata is read, never the tensor's contents. Fields other than these three keep the
    // defaults of AttentionTensorSpec.
    AttentionTensorSpec spec;
    spec.dims = asInt64(tensor.getDimensions());
    spec.strides = asInt64(tensor.getStridesElements());
    spec.dtype = tensor.getDataType();
    return spec;
}

void requireBiasMatchesDescriptor(const Tensor &tensor, const CudnnAttentionDescriptor &descriptor, std::string_view name,
                                  DataType biasDataType, bool allowBroadcast) {
    requireInitialized(tensor, name);
    const AttentionTensorSpec actual = tensorSpecForBiasTensor(tensor);
    // An explicit layout in the descriptor takes precedence; without one the tensor must have the
    // full dense layout in `biasDataType`.
    const AttentionTensorSpec expected =
        descriptor.scoreBias ? *descriptor.scoreBias : fullDenseScoreBiasSpec(descriptor, biasDataType);
    // The expected spec is validated before the tensor is compared with it, so an unusable
    // descriptor is reported even if the tensor agrees with it. `allowBroadcast` affects only this
    // step: the tensor must still equal the expected spec exactly.
    validateScoreBiasSpec(expected, descriptor, name, biasDataType, allowBroadcast);
    const std::string prefix = tensorPrefix("bias");
    if (actual.dtype != expected.dtype)
        throw std::invalid_argument(prefix + "dtype mismatch. Expected " +
                                    typeNameCudnnAttentionTensorChecks(expected.dtype) + ", got " +
                                    typeNameCudnnAttentionTensorChecks(actual.dtype));
    if (actual.dims != expected.dims)
        throw std::invalid_argument(prefix + "dimension mismatch. Expected " + joinInts(expected.dims) + ", got " + joinInts(actual.dims));
    if (actual.strides != expected.strides)
        throw std::invalid_argument(prefix + "stride mismatch. Expected " + joinInts(expected.strides) + ", got " +
                                    joinInts(actual.strides));
}

}  // namespace VexaImplementation
