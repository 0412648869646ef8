/*
 * Builds the CUDA source text for a dropout step and its gradient, and binds both into one
 * differentiable kernel expression. Random bits depend on just the seed, the sequence and the
 * element's group of four, so the backward kernel recomputes the mask the forward kernel used
 * instead of receiving it as a tensor. Source is assembled from string pieces: storage and
 * partition typedefs come first, then the generator, then a kernel body whose loop is common to
 * both directions. The factory validates its arguments, finishes the backward expression, and
 * attaches it to the forward one.
 */
#include "Utilities/Expression/DropOutPostOp/DropOutPostOpKernel.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {
namespace {

using Dim = CudaKernelDimExpr;

// The Philox-4x32-10 generator and the keep rule, shared by both kernels.
constexpr const char *kGenerator = R"(
struct VexaDropoutUint4 { uint32_t x, y, z, w; };

__device__ __forceinline__ VexaDropoutUint4 vexa_dropout_philox_round(VexaDropoutUint4 c, uint32_t k0, uint32_t k1) {
  const unsigned long long p0 = (unsigned long long)0xD2511F53u * c.x;
  const unsigned long long p1 = (unsigned long long)0xCD9E8D57u * c.z;
  VexaDropoutUint4 r;
  r.x = (uint32_t)(p1 >> 32) ^ c.y ^ k0;
  r.y = (uint32_t)p1;
  r.z = (uint32_t)(p0 >> 32) ^ c.w ^ k1;
  r.w = (uint32_t)p0;
  return r;
}

__device__ __forceinline__ VexaDropoutUint4 vexa_dropout_philox(uint64_t group, int64_t seed, int64_t sequence) {
  const uint64_t s = (uint64_t)seed;
  const uint64_t q = (uint64_t)sequence;
  VexaDropoutUint4 c;
  c.x = (uint32_t)group;
  c.y = (uint32_t)(group >> 32);
  c.z = (uint32_t)q;
  c.w = (uint32_t)(q >> 32);
  uint32_t k0 = (uint32_t)s;
  uint32_t k1 = (uint32_t)(s >> 32);
  for (int round = 0; round < 10; ++round) {
    c = vexa_dropout_philox_round(c, k0, k1);
    if (round < 9) {
      k0 += 0x9E3779B9u;
      k1 += 0xBB67AE85u;
    }
  }
  return c;
}

__device__ __forceinline__ bool vexa_dropout_keep(uint32_t bits, float probability) {
  const float unit = ((float)bits + 1.0f) * 2.3283064365386963e-10f;
  return unit > probability;
}
)";

// Returns the text that opens the kernel source: the storage type, a four-lane vector of it, and
// conversions to and from float, so the kernel bodies can be written once for the three types. The
// alignment equals the vector's size (4 x 2 = 8 bytes, 4 x 4 = 16), so the vector accesses at
// multiples of four elements need buffers that start on that boundary. Other storage types throw,
// with the owner named in the message.
std::string header(DataType storage, const std::string &owner) {
    switch (storage) {
        case DataType::FP16:
            return "#include <cuda_fp16.h>\ntypedef half VexaDropoutStorage;\n"
                   "struct __align__(8) VexaDropoutVector4 { VexaDropoutStorage v[4]; };\n"
                   "__device__ __forceinline__ float vexa_dropout_load(VexaDropoutStorage x) { return __half2float(x); }\n"
                   "__device__ __forceinline__ VexaDropoutStorage vexa_dropout_store(float x) { return __float2half_rn(x); }\n";
        case DataType::BF16:
            return "#include <cuda_bf16.h>\ntypedef __nv_bfloat16 VexaDropoutStorage;\n"
                   "struct __align__(8) VexaDropoutVector4 { VexaDropoutStorage v[4]; };\n"
                   "__device__ __forceinline__ float vexa_dropout_load(VexaDropoutStorage x) { return __bfloat162float(x); }\n"
                   "__device__ __forceinline__ VexaDropoutStorage vexa_dropout_store(float x) { return __float2bfloat16_rn(x); }\n";
        case DataType::FP32:
            return "typedef float VexaDropoutStorage;\n"
                   "struct __align__(16) VexaDropoutVector4 { VexaDropoutStorage v[4]; };\n"
                   "__device__ __forceinline__ float vexa_dropout_load(VexaDropoutStorage x) { return x; }\n"
                   "__device__ __forceinline__ VexaDropoutStorage vexa_dropout_store(float x) { return x; }\n";
        default: throw std::invalid_argument(owner + " dropout post-op supports FP16, BF16, and FP32 storage.");
    }
}

// Choices that alter the generated text. Forward and backward must be generated from the same
// value so that their parameters and active range agree.
struct Shape {
    bool residual;
    bool ragged;
    // Read only when ragged is set; selects a single count rather than the last offset as the
    // source of the active length.
    bool fromActiveCount;
};

std::string partitionName(const Shape &shape) { return shape.fromActiveCount ? "active_count" : "offsets"; }

// C expression for the number of leading elements to process. The loop stops there, so in the
// ragged case the kernel does not write output elements past that point.
std::string activeCountText(const Shape &shape) {
    if (!shape.ragged)
        return "(uint64_t)num_elements";
    // The entry at index batch is the end of the last row. With offsets {0, 3, 5}, batch 2 and 4
    // features per value, 5 * 4 = 20 elements are active. The operands are widened to 64 bits
    // before multiplying, so a 32-bit partition type does not wrap at 32 bits.
    return shape.fromActiveCount ? "(uint64_t)active_count[0] * (uint64_t)features_per_value"
                                 : "(uint64_t)offsets[batch] * (uint64_t)features_per_value";
}

// The grid-stride loop over groups of four, with one Philox draw per group; `body` handles one
// lane given `i` (the element) and `keep`, `fullGroup` a whole group as vectors.
std::string loop(const Shape &shape, const std::string &fullGroup, const std::string &lane) {
    // With active = 10 there are 3 groups: groups 0 and 1 take the vector path, while group 2
    // starts at 8, handles elements 8 and 9 and breaks at 10. Both paths must pair bits[l] with
    // element base + l, or the mask would depend on which path ran. The stride is the total thread
    // count, so each group belongs to exactly one thread, and the mask does not change with the
    // launch size.
    return "  const uint64_t active = " + activeCountText(shape) +
           ";\n"
           "  const uint64_t groups = (active + 3) / 4;\n"
           "  const int64_t seed_value = *seed;\n"
           "  const int64_t sequence_value = *sequence;\n"
           "  for (uint64_t group = (uint64_t)blockIdx.x * blockDim.x + threadIdx.x; group < groups;\n"
           "       group += (uint64_t)blockDim.x * gridDim.x) {\n"
           "    const VexaDropoutUint4 r = vexa_dropout_philox(group, seed_value, sequence_value);\n"
           "    const uint32_t bits[4] = {r.x, r.y, r.z, r.w};\n"
           "    const uint64_t base = group * 4;\n"
           "    if (base + 4 <= active) {\n" +
           fullGroup +
           "    } else {\n"
           "      for (int l = 0; l < 4; ++l) {\n"
           "        const uint64_t i = base + l;\n"
           "        if (i >= active) break;\n"
           "        const bool keep = vexa_dropout_keep(bits[l], probability);\n" +
           lane +
           "      }\n"
           "    }\n"
           "  }\n";
}

std::string partitionParameter(const Shape &shape) {
    if (!shape.ragged)
        return "";
    // Carries its own trailing comma and newline, so the empty result for the non-ragged case
    // still leaves a valid parameter list.
    return "    const VexaDropoutPartitionValue* " + partitionName(shape) + ",\n";
}

// Ends both parameter lists, including the closing parenthesis. The signature is the same for
// every shape: the ragged text reads batch and features_per_value, the other reads num_elements.
const char *kScalarParameters =
    "    float probability,\n    float scale,\n    int64_t num_elements,\n    int64_t batch,\n"
    "    int64_t features_per_value)";

// Composes the forward kernel, which computes output = keep ? projected * scale : 0, plus the
// residual if there is one. The full-group and single-lane texts must express the same arithmetic,
// since the position in the tensor decides which one handles an element.
std::string forwardSource(const std::string &head, const Shape &shape) {
    std::string full =
        "      const VexaDropoutVector4 p = *reinterpret_cast<const VexaDropoutVector4*>(projected + base);\n";
    if (shape.residual)
        full += "      const VexaDropoutVector4 q = *reinterpret_cast<const VexaDropoutVector4*>(residual + base);\n";
    full += "      VexaDropoutVector4 o;\n"
            "      for (int l = 0; l < 4; ++l) {\n"
            "        float value = vexa_dropout_keep(bits[l], probability) ? vexa_dropout_load(p.v[l]) * scale : 0.0f;\n";
    // Added after the mask, so a dropped element still passes its residual through. The sum is
    // formed in float and rounded to storage once.
    if (shape.residual)
        full += "        value += vexa_dropout_load(q.v[l]);\n";
    full += "        o.v[l] = vexa_dropout_store(value);\n"
            "      }\n"
            "      *reinterpret_cast<VexaDropoutVector4*>(output + base) = o;\n";
    std::string lane = "        float value = keep ? vexa_dropout_load(projected[i]) * scale : 0.0f;\n";
    if (shape.residual)
        lane += "        value += vexa_dropout_load(residual[i]);\n";
    lane += "        output[i] = vexa_dropout_store(value);\n";
    return head + "extern \"C\" __global__ void vexa_dropout_postop_forward(\n"
                  "    const VexaDropoutStorage* projected,\n" +
           std::string(shape.residual ? "    const VexaDropoutStorage* residual,\n" : "") +
           "    const int64_t* seed,\n    const int64_t* sequence,\n" + partitionParameter(shape) +
           "    VexaDropoutStorage* output,\n" + kScalarParameters + " {\n" + loop(shape, full, lane) + "}\n";
}

// Composes the gradient kernel. It draws the same bits as the forward pass when given the same
// seed and sequence, so dy is scaled where the value was kept and zeroed where it was dropped.
std::string backwardSource(const std::string &head, const Shape &shape) {
    std::string full =
        "      const VexaDropoutVector4 g = *reinterpret_cast<const VexaDropoutVector4*>(dy + base);\n"
        "      VexaDropoutVector4 o;\n"
        "      for (int l = 0; l < 4; ++l)\n"
        "        o.v[l] = vexa_dropout_store(vexa_dropout_keep(bits[l], probability) ? vexa_dropout_load(g.v[l]) * scale : 0.0f);\n"
        "      *reinterpret_cast<VexaDropoutVector4*>(d_projected + base) = o;\n";
    // The residual enters the forward sum with factor 1, so its gradient is dy copied in storage
    // form, with neither mask nor scale.
    if (shape.residual)
        full += "      *reinterpret_cast<VexaDropoutVector4*>(d_residual + base) = g;\n";
    std::string lane = "        d_projected[i] = vexa_dropout_store(keep ? vexa_dropout_load(dy[i]) * scale : 0.0f);\n";
    if (shape.residual)
        lane += "        d_residual[i] = dy[i];\n";
    return head + "extern \"C\" __global__ void vexa_dropout_postop_backward(\n"
                  "    const VexaDropoutStorage* dy,\n    const int64_t* seed,\n    const int64_t* sequence,\n" +
           partitionParameter(shape) + "    VexaDropoutStorage* d_projected,\n" +
           std::string(shape.residual ? "    VexaDropoutStorage* d_residual,\n" : "") + kScalarParameters + " {\n" +
           loop(shape, full, lane) + "}\n";
}

// 256 threads; one block up to 256 groups, then a block per 256 groups up to 65535 blocks, which
// loop over the rest.
CudaKernelLaunchConfig dropoutLaunch(uint64_t n) {
    // Adding 255 makes the later division by 256 round up: 1024 elements give 256 groups, t = 511
    // and one block, while 1025 give 257 groups, t = 512 and two blocks. Zero elements still
    // launch one block, whose loop body never runs.
    const uint64_t t = (n + 3) / 4 + 255;
    CudaKernelLaunchConfig config;
    config.block.x = 256;
    // 16777215 is the largest t for which t / 256 is still 65535; anything above uses the cap, and
    // the stride in the kernel loop covers the remaining groups.
    config.grid.x = t > 16777215 ? 65535u : t > 511 ? static_cast<uint32_t>(t / 256) : 1u;
    return config;
}

// Turns the owner's name into an identifier-like prefix, for example "layer.0/attn" into
// "layer_0_attn". The cast to unsigned char is needed because std::isalnum is undefined for
// negative char values.
std::string baseName(const std::string &owner) {
    std::string name = owner;
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            c = '_';
    return name.empty() ? "dropout_postop" : name;
}

}  // namespace

CudaKernelExpression makeDropOutPostOpKernel(DataType storage, float probability, bool hasResidual, bool ragged,
                                             DataType partition, uint64_t batch, uint64_t featuresPerValue,
                                             const std::string &ownerName, RaggedRuntimeExtentSource extentSource) {
    // The isfinite test is what rejects NaN, for which both comparisons are false. Excluding 1
    // keeps the divisor of scale non-zero.
    if (!std::isfinite(probability) || probability <= 0.0f || probability >= 1.0f)
        throw std::invalid_argument(ownerName + " dropout post-op requires probability in (0, 1).");
    constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // Both values are later cast to int64 kernel scalars, so each must fit. They are checked only
    // for ragged input; otherwise they are ignored and passed as 0.
    if (ragged && (batch == 0 || featuresPerValue == 0 || batch > kInt64Max || featuresPerValue > kInt64Max))
        throw std::invalid_argument(ownerName + " ragged dropout geometry must fit int64 and be non-zero.");
    const std::string base = baseName(ownerName);
    std::string head = header(storage, ownerName);
    const Shape shape{hasResidual, ragged, extentSource == RaggedRuntimeExtentSource::DEVICE_ACTIVE_COUNT};
    if (ragged) {
        if (partition == DataType::UINT32)
            head += "typedef uint32_t VexaDropoutPartitionValue;\n";
        else if (partition == DataType::UINT64)
            head += "typedef uint64_t VexaDropoutPartitionValue;\n";
        else
            throw std::invalid_argument(ownerName + " ragged dropout post-op partition carrier must use UINT32 or UINT64.");
    }
    // Appended once the typedefs are in place; the kernel text that follows uses all of these
    // declarations.
    head += kGenerator;

    // Kept values are enlarged so the expected output equals the input: with probability 0.2, 80%
    // are kept and multiplied by 1.25.
    const float scale = 1.0f / (1.0f - probability);
    const int64_t batchValue = ragged ? static_cast<int64_t>(batch) : 0;
    const int64_t featuresValue = ragged ? static_cast<int64_t>(featuresPerValue) : 0;
    // Binds the trailing scalars in the order kScalarParameters declares them. The launch size
    // comes from the counted tensor's full element count, even for ragged input, where the active
    // length is read on the device; surplus threads simply find no group to process.
    const auto addScalars = [&](CudaKernelExpression::Builder &builder, const std::string &countedTensor) {
        builder.scalar("probability", DataType::FP32, probability)
            .scalar("scale", DataType::FP32, scale)
            .scalar("num_elements", DataType::INT64, Dim{.kind = Dim::TENSOR_NUMEL, .tensorName = countedTensor})
            .scalar("batch", DataType::INT64, batchValue)
            .scalar("features_per_value", DataType::INT64, featuresValue)
            .launch([countedTensor](const CudaKernelLaunchContext &context) {
                // countedTensor is captured by value, so the callback holds its own copy after
                // this helper returns.
                return dropoutLaunch(context.numel(countedTensor));
            });
    };

    // The binding calls follow the parameter order in backwardSource, with the partition between
    // sequence and d_projected. Change the two together.
    CudaKernelExpression::Builder backward(base + "_dropout_postop_backward");
    backward.source(backwardSource(head, shape))
        .entry("vexa_dropout_postop_backward")
        .input("dy", storage)
        .tensorRuntimeScalarInput("seed", DataType::INT64)
        .tensorRuntimeScalarInput("sequence", DataType::INT64);
    if (ragged)
        backward.input(partitionName(shape), partition);
    backward.outputLike("d_projected", storage, "dy");
    if (hasResidual)
        backward.outputLike("d_residual", storage, "dy");
    addScalars(backward, "dy");

    CudaKernelExpression::Builder forward(base + "_dropout_postop");
    // Same rule as for the backward kernel: these bindings mirror the parameter order in
    // forwardSource, including the optional residual and partition.
    forward.source(forwardSource(head, shape)).entry("vexa_dropout_postop_forward").input("projected", storage);
    if (hasResidual)
        forward.input("residual", storage);
    forward.tensorRuntimeScalarInput("seed", DataType::INT64).tensorRuntimeScalarInput("sequence", DataType::INT64);
    if (ragged)
        forward.input(partitionName(shape), partition);
    forward.outputLike("output", storage, "projected");
    addScalars(forward, "output");
    // Maps each backward output to the forward input it is the gradient of. The residual entry is
    // added only when the backward kernel has that output.
    std::unordered_map<std::string, std::string> gradients{{"d_projected", "projected"}};
    if (hasResidual)
        gradients.emplace("d_residual", "residual");
    // The backward expression must be complete before this call, which is why it is assembled
    // first; dy names the input that receives the gradient of output.
    forward.backward("output", backward.build(), "dy", std::move(gradients));
    return forward.build();
}

}  // namespace VexaImplementation
