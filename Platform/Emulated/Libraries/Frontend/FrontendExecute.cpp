// Executing an emulated graph: the variant pack is checked at once, then the nodes run in the order
// they were added as one library call on the handle's stream. Tensors are read into dense fp32
// arrays (any strides, fp32/fp16/bf16) and results are written back in their own type and layout.
#include "Kernel/KernelWorkerPool.h"
#include "Libraries/CublasLt/LtElements.h"
#include "Libraries/Frontend/FrontendEngines.h"
#include "Libraries/Frontend/FrontendGraphState.h"
#include "Libraries/Frontend/FrontendMath.h"
#include "Libraries/LibraryHandles.h"

#include <VexaEmulation/KernelLibraryCalls.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace VexaEmulation {

namespace {

using fe::DataType_t;
using fe::error_code_t;
using fe::error_t;
using fe::graph::Tensor_attributes;
using fe::graph::TensorPointer;

/// What one execution needs, copied so that the graph may change or go away before the stream runs.
struct FrontendProgram {
    // Filled by `snapshotNodes`; the tensors are copies that keep their uids, which is what ties
    // them to `pointers`.
    std::vector<FrontendNode> nodes;
    // Caller memory by tensor uid. Virtual and pass-by-value tensors have no entry, so they must
    // be ruled out before calling `at`.
    std::unordered_map<int64_t, void *> pointers;
    // Set from the engine's test fault; `publish` then adds 1 to each element it stores.
    bool corruptResults = false;
};

// `offset` counts elements, not bytes. All arithmetic is in fp32, so integers beyond 2^24 in
// magnitude may be rounded here; `integerScalar` exists for values that must stay exact.
float loadElement(DataType_t type, const void *base, int64_t offset) {
    switch (type) {
    case DataType_t::HALF: return fp16ToFloat(static_cast<const uint16_t *>(base)[offset]);
    case DataType_t::BFLOAT16: return bf16ToFloat(static_cast<const uint16_t *>(base)[offset]);
    case DataType_t::INT32: return static_cast<float>(static_cast<const int32_t *>(base)[offset]);
    case DataType_t::INT64: return static_cast<float>(static_cast<const int64_t *>(base)[offset]);
    case DataType_t::FP8_E4M3: return fp8E4m3ToFloat(static_cast<const uint8_t *>(base)[offset]);
    case DataType_t::FP8_E5M2: return fp8E5m2ToFloat(static_cast<const uint8_t *>(base)[offset]);
    case DataType_t::BOOLEAN: return static_cast<const uint8_t *>(base)[offset] != 0 ? 1.0f : 0.0f;
    default: return static_cast<const float *>(base)[offset];
    }
}

// The counterpart of `loadElement`. INT32 goes through `lrint`, which follows the current rounding
// mode: by default 2.5 is stored as 2 and 3.5 as 4.
void storeElement(DataType_t type, void *base, int64_t offset, float value) {
    switch (type) {
    case DataType_t::HALF: static_cast<uint16_t *>(base)[offset] = floatToFp16(value); break;
    case DataType_t::BFLOAT16: static_cast<uint16_t *>(base)[offset] = floatToBf16(value); break;
    case DataType_t::INT32: static_cast<int32_t *>(base)[offset] = static_cast<int32_t>(std::lrint(value)); break;
    case DataType_t::FP8_E4M3: static_cast<uint8_t *>(base)[offset] = floatToFp8E4m3(value); break;
    case DataType_t::FP8_E5M2: static_cast<uint8_t *>(base)[offset] = floatToFp8E5m2(value); break;
    case DataType_t::BOOLEAN: static_cast<uint8_t *>(base)[offset] = value != 0.0f ? 1 : 0; break;
    default: static_cast<float *>(base)[offset] = value; break;
    }
}

/// Memory offset of logical (row-major) element `index`.
inline int64_t offsetOf(const Tensor_attributes &t, int64_t index) {
    // Peels coordinates off the index from the last axis to the first. With extents [2, 3] and
    // strides [1, 2], index 4 is coordinate (1, 1) and gives 1 * 2 + 1 * 1 = 3.
    int64_t offset = 0;
    for (size_t axis = t.dim.size(); axis-- > 0;) {
        offset += (index % t.dim[axis]) * t.stride[axis];
        index /= t.dim[axis];
    }
    return offset;
}

/// Whether the tensor is laid out row-major without gaps, so logical and memory order agree.
bool packedRowMajor(const Tensor_attributes &t) {
    int64_t step = 1;
    for (size_t axis = t.dim.size(); axis-- > 0;) {
        // The stride of an axis of extent 1 is never stepped along, so it may hold anything:
        // extents [2, 1, 3] with strides [3, 99, 1] count as packed.
        if (t.dim[axis] != 1 && t.stride[axis] != step) return false;
        step *= t.dim[axis];
    }
    return true;
}

/// The element offset at which each batch entry of a ragged tensor starts: B + 1 int32 values, the
/// last the end of the storage.
const int32_t *raggedStarts(const FrontendProgram &program, const Tensor_attributes &t) {
    // Called while the program runs, not when it is submitted, so the offsets are those in memory
    // at that point of the stream.
    return static_cast<const int32_t *>(program.pointers.at(t.ragged_offset->uid));
}

/// Memory offset of logical element `index` of a ragged tensor: its batch entry's start plus the other
/// axes at their strides; -1 past the entry's end, where the padded view holds no token.
inline int64_t raggedOffsetOf(const Tensor_attributes &t, const int32_t *starts, int64_t perEntry, int64_t index) {
    // With extents [2, 4, 3], inner strides 3 and 1 and starts {0, 6, 15}, an entry spans 12
    // logical elements. Index 13 is entry 1, rest 1, so offset 6 + 1 = 7. Index 6 is entry 0 at
    // offset 6, which reaches the start of entry 1 and gives -1.
    const int64_t entry = index / perEntry;
    int64_t rest = index % perEntry, offset = starts[entry];
    // Axis 0 is left out because the start offset takes the place of its stride.
    for (size_t axis = t.dim.size(); axis-- > 1;) {
        offset += (rest % t.dim[axis]) * t.stride[axis];
        rest /= t.dim[axis];
    }
    return offset < starts[entry + 1] ? offset : -1;
}

/// Whether the axes after the batch axis are packed row-major, so that each batch entry's tokens are
/// one run of memory from its start offset.
bool entriesPacked(const Tensor_attributes &t) {
    // The loop stops before axis 0: the batch stride does not matter, since entries are placed by
    // their start offsets.
    int64_t step = 1;
    for (size_t axis = t.dim.size(); axis-- > 1;) {
        if (t.dim[axis] != 1 && t.stride[axis] != step) return false;
        step *= t.dim[axis];
    }
    return true;
}

/// Calls `visit(i, offset)` for every logical element `i` of a ragged tensor that holds a token and
/// `visit(i, -1)` for the padded rest, in parallel ranges.
template <typename Visit>
void forEachRaggedElement(const Tensor_attributes &t, const int32_t *starts, Visit visit) {
    // The volume is that of the padded view, so each entry has the same number of logical elements
    // however few tokens it holds.
    const int64_t volume = t.get_volume(), perEntry = volume / t.dim[0];
    const bool packed = entriesPacked(t);
    // `visit` may run on several threads at once, so it must write only to what belongs to its own
    // `i`.
    KernelWorkerPool::instance().runHostLoop(volume, 65536, [&](int64_t first, int64_t end) {
        for (int64_t i = first; i < end; ++i) {
            int64_t offset;
            if (packed) {
                const int64_t entry = i / perEntry;
                // With packed inner axes the sum over strides collapses to the position within the
                // entry, which saves the division per axis in `raggedOffsetOf`.
                offset = starts[entry] + i % perEntry;
                if (offset >= starts[entry + 1]) offset = -1;
            } else {
                offset = raggedOffsetOf(t, starts, perEntry, i);
            }
            visit(i, offset);
        }
    });
}

// Runs one program once. For each node, `runNode` picks the outputs that can be written in place,
// reads the inputs through `load`, computes into buffers from `output` and lets `publish` write
// the rest back. Tensors are known by uid throughout, which is how a later node finds an earlier
// node's result. The buffers live as long as this object, so nothing carries over between
// executions.
class ProgramRun {
public:
    explicit ProgramRun(const FrontendProgram &program) : program(program) {}

    cudaError_t run() {
        // Stops at the first node that fails. What earlier nodes wrote to memory stays there.
        for (const auto &node : program.nodes)
            if (!runNode(node)) return cudaErrorUnknown;
        return cudaSuccess;
    }

private:
    // Held by reference: the program must outlive the run. The submitted closure sees to that by
    // owning it.
    const FrontendProgram &program;
    // Dense fp32 contents by uid, both of converted inputs and of computed results. `load` and
    // `output` return pointers into these vectors while other entries are being added; that works
    // because an `unordered_map` does not move its elements when it grows.
    std::unordered_map<int64_t, std::vector<float>> values;
    /// Packed fp32 tensors in memory, read and written in place instead of through a copy.
    std::unordered_map<int64_t, float *> direct;

    /// Whether the node may write `t` straight into its memory: packed fp32, not corrupted by a test
    /// fault, and not the memory of one of the node's inputs.
    bool writesInPlace(const FrontendNode &node, const TensorPointer &t) const {
        // Virtual tensors are ruled out first because they have no pointer to look up. Under a
        // test fault the result has to go through `publish`, which is where the error is added.
        if (t->is_virtual || program.corruptResults || t->data_type != DataType_t::FLOAT || !packedRowMajor(*t) || t->ragged_offset)
            return false;
        const void *base = program.pointers.at(t->uid);
        // Writing over an input while the kernel still reads it would spoil the result. Only equal
        // base addresses are compared.
        for (const auto &input : node.inputs)
            if (input && !input->is_virtual && !input->is_pass_by_value && program.pointers.at(input->uid) == base) return false;
        return true;
    }

    // Returns the tensor as dense row-major fp32, from the cheapest source that fits: memory
    // written in place, packed fp32 caller memory, a buffer already filled, or a fresh conversion.
    // An absent optional tensor gives null, which is passed on to the math functions. The result
    // may be the caller's own memory, hence const.
    const float *load(const TensorPointer &t) {
        if (!t) return nullptr;
        if (auto inPlace = direct.find(t->uid); inPlace != direct.end()) return inPlace->second;
        if (!t->is_virtual && !t->is_pass_by_value && t->data_type == DataType_t::FLOAT && packedRowMajor(*t) && !t->ragged_offset)
            return static_cast<const float *>(program.pointers.at(t->uid));
        // A virtual tensor has no memory behind it, so it has to be found here, left by the
        // earlier node that produced it.
        auto found = values.find(t->uid);
        if (found != values.end()) return found->second.data();
        std::vector<float> &dense = values[t->uid];
        if (t->is_pass_by_value) {
            // A pass-by-value tensor becomes a single element, 0 when no scalar was set.
            dense.assign(1, t->scalar.value_or(0.0f));
            return dense.data();
        }
        const int64_t volume = t->get_volume();
        // Sized before the loops start, since they write elements by index from several threads.
        dense.resize(static_cast<size_t>(volume));
        const void *base = program.pointers.at(t->uid);
        if (t->ragged_offset) {
            // Each batch entry starts where its offset says; the padded tail past its tokens reads 0.
            forEachRaggedElement(*t, raggedStarts(program, *t), [&](int64_t i, int64_t offset) {
                dense[i] = offset < 0 ? 0.0f : loadElement(t->data_type, base, offset);
            });
            return dense.data();
        }
        if (packedRowMajor(*t)) {
            if (t->data_type == DataType_t::FLOAT) {
                std::memcpy(dense.data(), base, static_cast<size_t>(volume) * sizeof(float));
            } else {
                // Packed layout makes the logical index the memory offset too, so `offsetOf` is
                // not needed.
                KernelWorkerPool::instance().runHostLoop(static_cast<int64_t>(volume), 65536,
                                                         [&](int64_t firstIndex, int64_t endIndex) {
                    for (int64_t i = static_cast<int64_t>(firstIndex); i < static_cast<int64_t>(endIndex); ++i) dense[i] = loadElement(t->data_type, base, i);
                });
            }
            return dense.data();
        }
        // Any other layout: the loop runs over logical indices and looks up each one's place in
        // memory, so `dense` comes out row-major whatever the strides are.
        KernelWorkerPool::instance().runHostLoop(static_cast<int64_t>(volume), 65536,
                                                 [&](int64_t firstIndex, int64_t endIndex) {
            for (int64_t i = static_cast<int64_t>(firstIndex); i < static_cast<int64_t>(endIndex); ++i) dense[i] = loadElement(t->data_type, base, offsetOf(*t, i));
        });
        return dense.data();
    }

    // Where a node writes its result: the tensor's own memory if `runNode` chose it, otherwise a
    // zeroed buffer that `publish` stores later. In-place memory is not cleared and still holds
    // its old contents. Null for an output the node does not have.
    float *output(const TensorPointer &t) {
        if (!t) return nullptr;
        if (auto inPlace = direct.find(t->uid); inPlace != direct.end()) return inPlace->second;
        auto &dense = values[t->uid];
        dense.assign(static_cast<size_t>(t->get_volume()), 0.0f);
        return dense.data();
    }

    // Runs after the node's computation. Virtual results stay in `values` for later nodes, and
    // those in `direct` are in memory already.
    void publish(const FrontendNode &node) {
        for (const auto &t : node.outputs) {
            if (!t || t->is_virtual || direct.count(t->uid)) continue;
            std::vector<float> &dense = values[t->uid];
            void *base = program.pointers.at(t->uid);
            // Any nonzero error also rules out the plain copy below, so a corrupted result always
            // goes element by element.
            const float error = program.corruptResults ? 1.0f : 0.0f;
            const int64_t volume = t->get_volume();
            if (t->ragged_offset) {
                // Only the tokens each batch entry holds are written; the padded tail is not storage.
                forEachRaggedElement(*t, raggedStarts(program, *t), [&](int64_t i, int64_t offset) {
                    if (offset < 0) return;
                    storeElement(t->data_type, base, offset, dense[i] + error);
                    dense[i] = loadElement(t->data_type, base, offset);
                });
                continue;
            }
            // Results pass through their stored type, so a later node reads what memory holds.
            if (packedRowMajor(*t) && t->data_type == DataType_t::FLOAT && error == 0.0f) {
                // Stored and computed type are the same here, so there is nothing to round and
                // `dense` already equals memory.
                std::memcpy(base, dense.data(), static_cast<size_t>(volume) * sizeof(float));
                continue;
            }
            const bool packed = packedRowMajor(*t);
            KernelWorkerPool::instance().runHostLoop(static_cast<int64_t>(volume), 65536,
                                                     [&](int64_t firstIndex, int64_t endIndex) {
                for (int64_t i = static_cast<int64_t>(firstIndex); i < static_cast<int64_t>(endIndex); ++i) {
                    const int64_t offset = packed ? i : offsetOf(*t, i);
                    storeElement(t->data_type, base, offset, dense[i] + error);
                    // Without this a later node would see more precision than was stored: 0.1
                    // written as HALF reads back as about 0.09998.
                    dense[i] = loadElement(t->data_type, base, offset);
                }
            });
        }
    }

    // `x`, `w` and `y` are the roles of data, filter and result in the forward convolution, not
    // the node's input order; the backward cases pass their outputs in the role they have there.
    // Groups follow from the channel counts: 8 data channels and a filter with 4 give 2 groups.
    static FrontendConvolutionShape convolutionShape(const FrontendNode &node, const Tensor_attributes &x,
                                                     const Tensor_attributes &w, const Tensor_attributes &y) {
        FrontendConvolutionShape s;
        s.batch = x.dim[0];
        s.channels = x.dim[1];
        s.filters = w.dim[0];
        s.groups = x.dim[1] / w.dim[1];
        // The shape has three spatial slots, filled from the right. A 2-D convolution has `skip`
        // 1, so its height and width land in slots 1 and 2 and slot 0 keeps its default.
        const size_t spatial = x.dim.size() - 2, skip = 3 - spatial;
        for (size_t i = 0; i < spatial; ++i) {
            s.input[skip + i] = x.dim[2 + i];
            s.kernel[skip + i] = w.dim[2 + i];
            s.output[skip + i] = y.dim[2 + i];
            // Only the leading padding is passed on. The extent of the result is given as well, so
            // the trailing side does not have to be.
            s.padding[skip + i] = node.prePadding[i];
            s.stride[skip + i] = node.stride[i];
            s.dilation[skip + i] = node.dilation[i];
        }
        return s;
    }

    // Expects [batch, heads, length, head dimension]. Key and value heads are read from `k` and
    // may differ in number from the query heads. Dropout and the length of paged keys are not set
    // here; the callers add them.
    static FrontendAttentionShape attentionShape(const FrontendNode &node, const Tensor_attributes &q, const Tensor_attributes &k,
                                                 const Tensor_attributes &v, const TensorPointer &bias) {
        FrontendAttentionShape shape;
        shape.batch = q.dim[0];
        shape.queryHeads = q.dim[1];
        shape.queryLength = q.dim[2];
        shape.qkHeadDim = q.dim[3];
        shape.keyValueHeads = k.dim[1];
        shape.keyValueLength = k.dim[2];
        shape.vHeadDim = v.dim[3];
        // Without a bias the list of extents stays empty.
        if (bias) shape.biasDims.assign(bias->dim.begin(), bias->dim.end());
        shape.scale = node.attention.scale;
        shape.alignment = node.attention.alignment;
        shape.leftBound = node.attention.leftBound;
        shape.rightBound = node.attention.rightBound;
        shape.alibi = node.attention.alibi;
        return shape;
    }

    /// A paged K or V container [blocks, H, block size, D] read through its page table [B, 1, pages, 1]
    /// as dense [B, H, maxLength, D]; false when a table entry names no block of the container.
    bool gatherPaged(const TensorPointer &container, const TensorPointer &table, int64_t batch, int64_t maxLength,
                     std::vector<float> &dense) {
        // For a block size of 4, position 6 is slot 2 of page 1; the table names the block that
        // holds that page. The table is read through `load`, so block numbers arrive as floats and
        // are cast back.
        const float *blocks = load(container);
        const float *pages = load(table);
        const int64_t count = container->dim[0], heads = container->dim[1], blockSize = container->dim[2], dim = container->dim[3];
        const int64_t pagesPerEntry = table->dim[2];
        // `assign` sets the size and clears the buffer; on a false return it is only partly filled
        // and must not be used.
        dense.assign(static_cast<size_t>(batch * heads * maxLength * dim), 0.0f);
        for (int64_t b = 0; b < batch; ++b)
            for (int64_t s = 0; s < maxLength; ++s) {
                const int64_t page = s / blockSize;
                // The table has too few pages to cover `maxLength` positions.
                if (page >= pagesPerEntry) return false;
                const int64_t block = static_cast<int64_t>(pages[b * pagesPerEntry + page]);
                if (block < 0 || block >= count) return false;
                // Heads lie inside a block, so one position is not contiguous across heads: each
                // head's `dim` values are copied separately, from slot `s % blockSize` of the
                // block to position `s` of the dense tensor.
                for (int64_t h = 0; h < heads; ++h)
                    std::copy_n(blocks + ((block * heads + h) * blockSize + s % blockSize) * dim, dim,
                                dense.data() + ((b * heads + h) * maxLength + s) * dim);
            }
        return true;
    }

    /// A one-element integer tensor (dropout seed or offset) as the program reads it on the host.
    uint64_t integerScalar(const TensorPointer &t) const {
        // Does not go through `load`: fp32 cannot hold every integer above 2^24, so a seed of
        // 16777217 in memory would turn into 16777216.
        if (t->is_pass_by_value) return static_cast<uint64_t>(t->scalar.value_or(0.0f));
        const void *base = program.pointers.at(t->uid);
        if (t->data_type == DataType_t::INT64) return static_cast<uint64_t>(*static_cast<const int64_t *>(base));
        // Widened with its sign, so an int32 of -1 gives the same 64-bit value as an int64 of -1.
        return static_cast<uint64_t>(static_cast<int64_t>(*static_cast<const int32_t *>(base)));
    }

    void setDropout(FrontendAttentionShape &shape, const FrontendNode &node, const TensorPointer &seed, const TensorPointer &offset) const {
        shape.dropoutProbability = node.attention.dropoutProbability;
        // Returns before touching `seed` and `offset`, which may be null when there is no dropout.
        // With a positive probability both must be present.
        if (shape.dropoutProbability <= 0.0f) return;
        shape.dropoutSeed = integerScalar(seed);
        shape.dropoutOffset = integerScalar(offset);
    }

    /// A copy of an FP8 tensor's values multiplied by its descale factor: the real values it stands for.
    std::vector<float> dequantised(const TensorPointer &t, const TensorPointer &descale) {
        // Works on a copy because `load` may hand back a buffer shared with other nodes, and
        // scaling that would change what they read.
        const float *stored = load(t);
        const float factor = *load(descale);
        std::vector<float> values(stored, stored + t->get_volume());
        for (float &value : values) value *= factor;
        return values;
    }

    /// Writes `values` times `scale` into an FP8 output and returns the absolute maximum of `values`
    /// (before scaling), which the next step's scale factor is derived from.
    float quantiseInto(const TensorPointer &t, const std::vector<float> &values, float scale) {
        // `output` gives fp32; the rounding to the stored type happens in `publish`. For values
        // {0.5, -2} and scale 10 it writes 5 and -20 and returns 2.
        float *stored = output(t);
        for (size_t i = 0; i < values.size(); ++i) stored[i] = values[i] * scale;
        return frontendAbsoluteMaximum(values.data(), static_cast<int64_t>(values.size()));
    }

    // FP8 attention computes on the dequantised inputs in fp32. The probabilities S (and, backward,
    // the score gradient dP) stay in fp32 between the two products rather than being rounded to FP8;
    // their scale and descale factors are still applied, so the results scale as the node declares.
    void runFp8Forward(const FrontendNode &node) {
        // Inputs 0 to 2 are Q, K and V with their descale factors at 5 to 7, and 3 and 4 are the
        // sequence lengths. 8 and 9 are multiplied into the factor for S, and 10 scales the
        // output.
        const auto &in = node.inputs;
        const auto &out = node.outputs;
        FrontendAttentionShape shape = attentionShape(node, *in[0], *in[1], *in[2], nullptr);
        const std::vector<float> q = dequantised(in[0], in[5]), k = dequantised(in[1], in[6]), v = dequantised(in[2], in[7]);
        const float sFactor = *load(in[8]) * *load(in[9]), scaleO = *load(in[10]);
        // The result goes to a local buffer first, because its maximum is taken before `scaleO` is
        // applied.
        std::vector<float> o(static_cast<size_t>(out[0]->get_volume()));
        // One slot for each batch entry, head and query position: 2 entries, 8 heads and 128
        // positions make 2048.
        std::vector<float> rowPeaks(static_cast<size_t>(shape.batch * shape.queryHeads * shape.queryLength));
        frontendAttentionForward(shape, q.data(), k.data(), v.data(), nullptr, load(in[3]), load(in[4]), o.data(), output(out[1]),
                                 rowPeaks.data());
        // The output is linear in S, so scaling it afterwards equals scaling the probabilities
        // before the product with V.
        for (float &value : o) value *= sFactor;
        *output(out[2]) = frontendAbsoluteMaximum(rowPeaks.data(), static_cast<int64_t>(rowPeaks.size()));
        *output(out[3]) = quantiseInto(out[0], o, scaleO);
    }

    void runFp8Backward(const FrontendNode &node) {
        // Here O and dO join Q, K and V, so the descale factors start at input 6. Inputs 14 to 16
        // scale the three gradients, whose unscaled maxima go to outputs 3 to 5.
        const auto &in = node.inputs;
        const auto &out = node.outputs;
        FrontendAttentionShape shape = attentionShape(node, *in[0], *in[1], *in[2], nullptr);
        const std::vector<float> q = dequantised(in[0], in[6]), k = dequantised(in[1], in[7]), v = dequantised(in[2], in[8]),
                                 o = dequantised(in[3], in[9]), dO = dequantised(in[4], in[10]);
        // Each factor pairs a scale with its descale: 16 and 1/16 cancel to 1 and leave the
        // gradients as computed.
        const float sFactor = *load(in[11]) * *load(in[13]), dpFactor = *load(in[12]) * *load(in[17]);
        std::vector<float> dq(q.size()), dk(k.size()), dv(v.size());
        float scoreGradientPeak = 0.0f;
        // The nulls stand for what this node does not take: a bias, the two sequence lengths and
        // the gradient of the bias.
        frontendAttentionBackward(shape, q.data(), k.data(), v.data(), o.data(), dO.data(), load(in[5]), nullptr, nullptr, nullptr,
                                  dq.data(), dk.data(), dv.data(), nullptr, &scoreGradientPeak);
        // The gradients of Q and K are products with dP and take its factor; the gradient of V is
        // a product with S and takes that one.
        for (float &value : dq) value *= dpFactor;
        for (float &value : dk) value *= dpFactor;
        for (float &value : dv) value *= sFactor;
        *output(out[3]) = quantiseInto(out[0], dq, *load(in[14]));
        *output(out[4]) = quantiseInto(out[1], dk, *load(in[15]));
        *output(out[5]) = quantiseInto(out[2], dv, *load(in[16]));
        *output(out[6]) = scoreGradientPeak;
    }

    // Runs one node from start to finish. The position of a tensor in `in` and `out` decides its
    // role, and the order differs between node kinds, so a change here must match the code that
    // builds the nodes.
    bool runNode(const FrontendNode &node) {
        using K = FrontendNodeKind;
        // Has to come before any call to `output`, which would otherwise set up a buffer. Entries
        // stay for the rest of the run, so later nodes read the result from that memory.
        for (const auto &t : node.outputs)
            if (t && writesInPlace(node, t)) direct[t->uid] = static_cast<float *>(program.pointers.at(t->uid));
        const auto &in = node.inputs;
        const auto &out = node.outputs;
        // Cleared by a failed convolution or paged gather. The node is then not published, though
        // an output written in place may already have changed.
        bool ok = true;
        switch (node.kind) {
        case K::LayerNormForward: {
            // Everything after the first axis is normalised together: [8, 16, 32] gives 8 rows of
            // 512.
            const int64_t rows = in[0]->dim[0], hidden = in[0]->get_volume() / rows;
            // Scale and bias may be absent and are then null, but epsilon is dereferenced and must
            // be there.
            const float *x = load(in[0]), *scale = load(in[1]), *bias = load(in[2]), *eps = load(in[3]);
            frontendLayerNormForward(x, scale, bias, *eps, rows, hidden, output(out[0]), output(out[1]), output(out[2]));
            break;
        }
        case K::LayerNormBackward: {
            // Extents come from `x` at input 1, since input 0 is the incoming gradient.
            const int64_t rows = in[1]->dim[0], hidden = in[1]->get_volume() / rows;
            const float *dy = load(in[0]), *x = load(in[1]), *scale = load(in[2]), *mean = load(in[3]),
                        *inv = load(in[4]);
            frontendLayerNormBackward(dy, x, scale, mean, inv, rows, hidden, output(out[0]), output(out[1]),
                                      output(out[2]));
            break;
        }
        case K::RmsNormForward: {
            const int64_t rows = in[0]->dim[0], hidden = in[0]->get_volume() / rows;
            // Epsilon comes before the bias in this node's inputs, unlike in the layer norm, while
            // the function takes the bias first.
            const float *x = load(in[0]), *scale = load(in[1]), *eps = load(in[2]), *bias = load(in[3]);
            frontendRmsNormForward(x, scale, bias, *eps, rows, hidden, output(out[0]), output(out[1]));
            break;
        }
        case K::RmsNormBackward: {
            const int64_t rows = in[1]->dim[0], hidden = in[1]->get_volume() / rows;
            const float *dy = load(in[0]), *x = load(in[1]), *scale = load(in[2]), *inv = load(in[3]);
            frontendRmsNormBackward(dy, x, scale, inv, rows, hidden, output(out[0]), output(out[1]), output(out[2]));
            break;
        }
        case K::InstanceNormForward: {
            // A row is one channel of one batch entry: [2, 3, 4, 4] gives 6 rows of 16. The
            // channel count is passed separately because rows alone do not tell it.
            const int64_t rows = in[0]->dim[0] * in[0]->dim[1], spatial = in[0]->get_volume() / rows;
            const float *x = load(in[0]), *scale = load(in[1]), *bias = load(in[2]), *eps = load(in[3]);
            frontendInstanceNormForward(x, scale, bias, *eps, rows, in[0]->dim[1], spatial, output(out[0]), output(out[1]),
                                        output(out[2]));
            break;
        }
        case K::InstanceNormBackward: {
            const int64_t rows = in[1]->dim[0] * in[1]->dim[1], spatial = in[1]->get_volume() / rows;
            const float *dy = load(in[0]), *x = load(in[1]), *scale = load(in[2]), *mean = load(in[3]), *inv = load(in[4]);
            frontendInstanceNormBackward(dy, x, scale, mean, inv, rows, in[1]->dim[1], spatial, output(out[0]),
                                         output(out[1]), output(out[2]));
            break;
        }
        case K::AdaLayerNormForward: {
            // Three axes are read, so the input must have at least rank 3.
            const auto &d = in[0]->dim;
            const float *x = load(in[0]), *scale = load(in[1]), *bias = load(in[2]), *eps = load(in[3]);
            frontendAdaLayerNormForward(x, scale, bias, *eps, d[0], d[1], d[2], output(out[0]), output(out[1]), output(out[2]));
            break;
        }
        case K::AdaLayerNormBackward: {
            const auto &d = in[1]->dim;
            const float *dy = load(in[0]), *x = load(in[1]), *scale = load(in[2]), *mean = load(in[3]), *inv = load(in[4]);
            frontendAdaLayerNormBackward(dy, x, scale, mean, inv, d[0], d[1], d[2], output(out[0]), output(out[1]),
                                         output(out[2]));
            break;
        }
        case K::Pointwise: {
            // With one operand, input 1 is a null slot: `b` is null and its extents are empty. The
            // slot itself must still exist.
            const float *a = load(in[0]), *b = load(in[1]);
            frontendPointwise(node.mode, a, in[0]->dim, b, in[1] ? in[1]->dim : std::vector<int64_t>{}, out[0]->dim,
                              output(out[0]));
            break;
        }
        case K::Reduction:
            // No list of axes is passed, only the mode and the extents on both sides.
            frontendReduction(node.reductionMode, load(in[0]), in[0]->dim, out[0]->dim, output(out[0]));
            break;
        case K::SdpaForward: {
            FrontendAttentionShape shape = attentionShape(node, *in[0], *in[1], *in[2], in[3]);
            setDropout(shape, node, in[8], in[9]);
            // A mask supplied by the caller comes with its scale at input 11, which is
            // dereferenced and so must be present too.
            if (in[10]) {
                shape.dropoutMask = load(in[10]);
                shape.dropoutMaskScale = *load(in[11]);
            }
            const float *q = load(in[0]), *k = load(in[1]), *v = load(in[2]), *bias = load(in[3]);
            const float *seqQ = load(in[4]), *seqKv = load(in[5]);
            // Declared outside the branch because `k` and `v` point into them until the attention
            // call returns.
            std::vector<float> pagedK, pagedV;
            if (in[6]) {
                // Paged K/V: each entry's keys and values gathered through its page tables.
                shape.keyValueLength = *node.attention.maxSeqLenKv;
                // The shape was built from the container, whose third extent is the block size, so
                // the key length had to be replaced by the declared maximum first. The batch comes
                // from Q, as the container's first extent counts blocks.
                ok = gatherPaged(in[1], in[6], shape.batch, shape.keyValueLength, pagedK) &&
                     gatherPaged(in[2], in[7], shape.batch, shape.keyValueLength, pagedV);
                if (!ok) break;
                k = pagedK.data();
                v = pagedV.data();
            }
            frontendAttentionForward(shape, q, k, v, bias, seqQ, seqKv, output(out[0]), output(out[1]));
            break;
        }
        case K::SdpaBackward: {
            // The backward node has O, dO and the statistics at inputs 3 to 5, which moves the
            // bias to 6, the sequence lengths to 7 and 8, and seed and offset to 9 and 10.
            FrontendAttentionShape shape = attentionShape(node, *in[0], *in[1], *in[2], in[6]);
            setDropout(shape, node, in[9], in[10]);
            const float *q = load(in[0]), *k = load(in[1]), *v = load(in[2]), *o = load(in[3]), *dO = load(in[4]),
                        *stats = load(in[5]), *bias = load(in[6]), *seqQ = load(in[7]), *seqKv = load(in[8]);
            frontendAttentionBackward(shape, q, k, v, o, dO, stats, bias, seqQ, seqKv, output(out[0]), output(out[1]),
                                      output(out[2]), output(out[3]));
            break;
        }
        case K::SdpaFp8Forward: runFp8Forward(node); break;
        case K::SdpaFp8Backward: runFp8Backward(node); break;
        case K::ConvFprop: {
            const float *x = load(in[0]), *w = load(in[1]);
            ok = frontendConvolutionForward(convolutionShape(node, *in[0], *in[1], *out[0]), x, w, output(out[0]));
            break;
        }
        case K::ConvDgrad: {
            const float *dy = load(in[0]), *w = load(in[1]);
            // The data gradient has the extents of the forward input, so output 0 stands in for
            // `x` and the incoming gradient for `y`.
            ok = frontendConvolutionBackwardData(convolutionShape(node, *out[0], *in[1], *in[0]), dy, w, output(out[0]));
            break;
        }
        case K::ConvWgrad: {
            const float *dy = load(in[0]), *x = load(in[1]);
            // Here output 0 has the extents of the filter and takes the place of `w`.
            ok = frontendConvolutionBackwardFilter(convolutionShape(node, *in[1], *out[0], *in[0]), dy, x, output(out[0]));
            break;
        }
        }
        if (ok) publish(node);
        return ok;
    }
};

/// A copy of the nodes whose tensors are copies too (shared among the nodes that use them).
std::vector<FrontendNode> snapshotNodes(const FrontendGraphState &state) {
    // Keyed by the original's address, so a tensor that links two nodes becomes one copy, not two.
    std::unordered_map<const Tensor_attributes *, TensorPointer> copies;
    auto copy = [&](const TensorPointer &t) -> TensorPointer {
        if (!t) return nullptr;
        auto &slot = copies[t.get()];
        if (!slot) slot = std::make_shared<Tensor_attributes>(*t);
        return slot;
    };
    // Copies only the pointers to the tensors; the loop below swaps each for its own copy.
    std::vector<FrontendNode> nodes = state.nodes;
    for (auto &node : nodes) {
        for (auto &t : node.inputs) t = copy(t);
        for (auto &t : node.outputs) t = copy(t);
    }
    return nodes;
}

/// What the runtime's memo of brief work knows a program by: its nodes' kinds and settings and their
/// tensors' types, extents and strides, on which the length of a run depends.
uint64_t programShape(const FrontendProgram &program) {
    uint64_t hash = 14695981039346656037ull;
    // Multiplying after each step makes the order count, so extents [2, 3] and [3, 2] give
    // different hashes. Pointers are not mixed in: the same graph on other buffers keeps its
    // entry.
    auto mix = [&hash](uint64_t value) { hash = (hash ^ value) * 1099511628211ull; };
    for (const auto &node : program.nodes) {
        mix(static_cast<uint64_t>(node.kind));
        mix(static_cast<uint64_t>(node.mode));
        for (const auto *settings : {&node.prePadding, &node.postPadding, &node.stride, &node.dilation})
            for (int64_t value : *settings) mix(static_cast<uint64_t>(value));
        for (const auto *tensors : {&node.inputs, &node.outputs})
            for (const auto &t : *tensors) {
                // An absent tensor is mixed in as all ones, so leaving out an optional input
                // changes the hash.
                mix(t ? static_cast<uint64_t>(t->data_type) : ~uint64_t(0));
                if (!t) continue;
                for (int64_t extent : t->dim) mix(static_cast<uint64_t>(extent));
                for (int64_t step : t->stride) mix(static_cast<uint64_t>(step));
            }
    }
    return hash;
}

// Checks everything it can before submitting, so a bad handle, plan or variant pack is reported by
// the returned error and nothing runs. A node that fails later does so inside the library call, as
// `cudaErrorUnknown`.
error_t executePlan(const FrontendGraphState &state, cudnnHandle_t handle,
                    const std::unordered_map<int64_t, void *> &variantPack, void *workspace, const FrontendPlan &plan) {
    auto handleState = handle ? cudnnHandles().find(handle) : nullptr;
    if (!handleState) return {error_code_t::HANDLE_ERROR, "The cuDNN handle is null or destroyed."};
    if (!plan.built) return {error_code_t::GRAPH_EXECUTION_FAILED, "The plan to execute is not built."};
    // Only the presence of the workspace is checked; the computation itself keeps its buffers in
    // host vectors and does not use it.
    if (plan.workspaceBytes > 0 && workspace == nullptr)
        return {error_code_t::INVALID_VARIANT_PACK,
                "The plan needs " + std::to_string(plan.workspaceBytes) + " workspace bytes but the workspace is null."};
    // Shared so that the closure can own it: the program lives until the call has run, whatever
    // happens to the graph meanwhile.
    auto program = std::make_shared<FrontendProgram>();
    // Tensors that no node reads or writes need no pointer.
    FrontendGraphState used;
    // A scratch state holding just the nodes, so that the walk over its tensors meets no others.
    used.nodes = state.nodes;
    for (const auto &t : frontendAllTensors(used)) {
        if (t->is_virtual || t->is_pass_by_value) continue;
        auto found = variantPack.find(t->uid);
        if (found == variantPack.end() || found->second == nullptr)
            return {error_code_t::INVALID_VARIANT_PACK,
                    "The variant pack has no device pointer for tensor uid " + std::to_string(t->uid) + " (" + t->name + ")."};
        program->pointers[t->uid] = found->second;
    }
    program->nodes = snapshotNodes(state);
    // Read at submission, so changing the fault afterwards does not affect work already enqueued.
    program->corruptResults = frontendEngineFault(plan.engineId) == FrontendEngineFault::WrongResults;
    // Given its shape, an execution that ran briefly last time may run on the submitting thread rather
    // than cost a hand-off to the stream's runner (a small convolution runs for a few microseconds).
    const cudaError_t submitted = submitLibraryCall(handleState->stream.load(), "cudnn_frontend graph execute",
                                                    [program]() { return ProgramRun(*program).run(); }, {programShape(*program)});
    if (submitted != cudaSuccess)
        return {error_code_t::CUDA_API_FAILED,
                std::string("The graph could not be enqueued on the handle's stream: ") + cudaGetErrorString(submitted)};
    return {};
}

}  // namespace

}  // namespace VexaEmulation

namespace cudnn_frontend::graph {

error_t Graph::execute(cudnnHandle_t handle, const std::unordered_map<int64_t, void *> &variant_pack,
                       void *workspace) const {
    // A negative index means that no plan has been chosen.
    if (state->executedPlan < 0) return {error_code_t::GRAPH_EXECUTION_FAILED, "The graph has no built plan to execute."};
    return VexaEmulation::executePlan(*state, handle, variant_pack, workspace, state->plans[state->executedPlan]);
}

error_t Graph::execute(cudnnHandle_t handle, const std::unordered_map<TensorPointer, void *> &variant_pack,
                       void *workspace) const {
    // Entries with a null tensor are dropped. If two tensors share a uid, the one visited last
    // wins.
    std::unordered_map<int64_t, void *> byUid;
    for (const auto &[tensor, pointer] : variant_pack)
        if (tensor) byUid[tensor->uid] = pointer;
    return execute(handle, byUid, workspace);
}

// Times each built plan by really running it on the caller's buffers, so the outputs are
// overwritten every time. On an error it returns at once and leaves the chosen plan as it was.
error_t Graph::autotune(cudnnHandle_t handle, std::unordered_map<int64_t, void *> &variant_pack, void *workspace) {
    auto handleState = handle ? VexaEmulation::cudnnHandles().find(handle) : nullptr;
    if (!handleState) return {error_code_t::HANDLE_ERROR, "The cuDNN handle is null or destroyed."};
    const cudaStream_t stream = handleState->stream.load();
    int64_t fastest = -1;
    double fastestSeconds = 0;
    for (size_t index = 0; index < state->plans.size(); ++index) {
        const auto &plan = state->plans[index];
        if (!plan.built) continue;
        // Larger than any real time, so the first measured run replaces it.
        double best = 1e30;
        for (int run = 0; run < 3; ++run) {  // the first run warms up
            const auto start = std::chrono::steady_clock::now();
            if (auto e = VexaEmulation::executePlan(*state, handle, variant_pack, workspace, plan); e.is_bad()) return e;
            // `executePlan` may only enqueue, so without waiting the clock would measure the
            // submission. Waiting also keeps one run from overlapping the next.
            if (cudaStreamSynchronize(stream) != cudaSuccess)
                return {error_code_t::GRAPH_EXECUTION_FAILED, "A plan failed while the graph was autotuned."};
            // Runs of 9, 4 and 5 ms count as 4 ms: the first is ignored and the shorter of the
            // others is kept.
            if (run > 0) best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        // The strict comparison keeps the earlier plan on a tie.
        if (fastest < 0 || best < fastestSeconds) fastest = static_cast<int64_t>(index), fastestSeconds = best;
    }
    if (fastest < 0) return {error_code_t::GRAPH_EXECUTION_FAILED, "The graph has no built plan to autotune."};
    // From here on `execute` runs this plan.
    state->executedPlan = fastest;
    return {};
}

error_t Graph::execute_plan_at_index(cudnnHandle_t handle, const std::unordered_map<int64_t, void *> &variant_pack,
                                     void *workspace, int64_t index) const {
    // The index counts all plans, including those not built, which `executePlan` rejects. The plan
    // chosen for `execute` does not change.
    if (index < 0 || index >= static_cast<int64_t>(state->plans.size()))
        return {error_code_t::INVALID_VALUE, "Plan index " + std::to_string(index) + " is invalid."};
    return VexaEmulation::executePlan(*state, handle, variant_pack, workspace, state->plans[index]);
}

}  // namespace cudnn_frontend::graph
