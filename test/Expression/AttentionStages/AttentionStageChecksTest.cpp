// What stamping an attention stage refuses before any stage exists, and how the retained forward
// state guards the backward: retention allocates the statistics once, and a backward whose dO does
// not fit the retained output refuses to run.
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/FusedEquation/AttentionStageStamping.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace VexaImplementation;
using VexaTest::thrownText;
using Dims = std::vector<uint64_t>;

// The default FP16 is the output type that Call compiles for, so a tensor made without a type has
// the operands' type. A case names a type either to break that match or because the side tensor
// has a type of its own.
Tensor gpuTensor(Dims dims, DataType type = DataType::FP16) { return Tensor(VexaTest::gpu0(), TensorDescriptor(type, std::move(dims))); }

/// A dense BHSD call: q [1, 2, 4, 8], k and v [1, 2, 6, 8], fp16 with fp32 compute.
struct Call {
    // Cases edit this description freely before stamping.
    CompiledAttention compiled;
    // Four query tokens against six key tokens, so a shape that takes one length for the other
    // shows up. The output has q's shape, [1, 2, 4, 8].
    Tensor q = gpuTensor({1, 2, 4, 8}), k = gpuTensor({1, 2, 6, 8}), v = gpuTensor({1, 2, 6, 8});
    AttentionSideTensors side;
    // Empty unless a case preallocates the output. A stage stamped without one still has an output
    // tensor to give.
    std::optional<Tensor> output;
    Call() {
        compiled.outputDType = DataType::FP16;
        compiled.computeDType = DataType::FP32;
        compiled.graphName = "vexa_expr_attention";
    }
    // Stamps a copy of `compiled`, so the stage shares no settings with this object and a later
    // change here does not reach it.
    std::shared_ptr<StampedAttention> stamp() const {
        return stampAttention(std::make_shared<CompiledAttention>(compiled), q, k, v, side, output, Stream(0), nullptr);
    }
};

TEST(AttentionStageChecks, StampingRefusesTensorsTheCompiledStageDoesNotFit) {
    // Each case takes a call that would otherwise stamp and spoils it in one respect. `message` is
    // the start of the expected text, so a case may stop before the part that spells out details,
    // as the bias shape one does.
    const struct {
        const char *what;
        std::function<void(Call &)> change;
        std::string message;
    } cases[] = {
        {"operand type", [](Call &c) { c.k = gpuTensor({1, 2, 6, 8}, DataType::BF16); },
         "Attention q/k/v tensor dtypes must match the compiled attention output dtype exactly. Vexa will not implicitly "
         "convert attention operands during stamping."},
        {"bias", [](Call &c) { c.compiled.settings.bias = true; }, "stampAttention requires an additive bias tensor for this compiled stage."},
        {"sequence lengths", [](Call &c) { c.compiled.settings.paddingMask = true; },
         "stampAttention requires q/kv sequence length tensors for padding-mask attention."},
        {"row partitions", [](Call &c) { c.compiled.settings.raggedOffsets = true; },
         "stampAttention requires q/kv ragged offset tensors for ragged attention."},
        {"page tables", [](Call &c) { c.compiled.settings.pagedKvCache = true; },
         "stampAttention requires K/V page-table tensors for paged KV attention."},
        {"dropout", [](Call &c) { c.compiled.settings.dropoutProbability = 0.1f; },
         "stampAttention requires dropout seed/offset tensors for attention dropout."},
        {"fp8", [](Call &c) { c.compiled.fp8ForwardScaling = true; },
         "stampAttention requires FP8 descale/scale/amax tensors for this compiled stage."},
        {"row partition shapes",
         [](Call &c) {
             // With one sequence in the batch, [B+1] is 2 entries. The q partition fits and the kv
             // partition has 3. Both are given, so the refusal is about shape and not about a
             // missing tensor.
             c.compiled.settings.raggedOffsets = true;
             c.side.qRowPartition = gpuTensor({2}, DataType::UINT64);
             c.side.kvRowPartition = gpuTensor({3}, DataType::UINT64);
         },
         "Attention ragged q/kv row partitions must both have shape [B+1]."},
        {"page table type",
         [](Call &c) {
             // The maximum is positive, both tables are present and their shapes agree. Only the
             // type of K's table is wrong, and the message has to name K.
             c.compiled.settings.pagedKvCache = true;
             c.compiled.settings.pagedKvMaxSequenceLength = 12;
             c.side.pageTableK = gpuTensor({1, 1, 2, 1}, DataType::FP16);
             c.side.pageTableV = gpuTensor({1, 1, 2, 1}, DataType::INT32);
         },
         "Attention paged KV page_table_k dtype must be INT32."},
        {"page table shape",
         [](Call &c) {
             // Pages of 6 tokens: a 12-token maximum needs 2 pages per sequence.
             c.compiled.settings.pagedKvCache = true;
             c.compiled.settings.pagedKvMaxSequenceLength = 12;
             // K's table has the 2 pages that are needed and V's has 3, so the message has to name
             // V.
             c.side.pageTableK = gpuTensor({1, 1, 2, 1}, DataType::INT32);
             c.side.pageTableV = gpuTensor({1, 1, 3, 1}, DataType::INT32);
         },
         "Attention paged KV page_table_v shape must be [B,1,ceil(Skv/block),1]."},
        {"paged maximum",
         [](Call &c) {
             // Leaves the maximum sequence length at its default, which the stamping must refuse
             // although both tables are present and INT32.
             c.compiled.settings.pagedKvCache = true;
             c.side.pageTableK = c.side.pageTableV = gpuTensor({1, 1, 2, 1}, DataType::INT32);
         },
         "Attention paged KV max sequence length must be positive."},
        {"output placement",
         [](Call &c) {
             // Type and dimensions are those of the right output, so only the CPU placement can be
             // refused.
             c.output = Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP16, {1, 2, 4, 8}));
         },
         "Preallocated attention output tensor placement does not match the input placement."},
        {"output dims", [](Call &c) { c.output = gpuTensor({1, 2, 6, 8}); },
         "Preallocated attention output tensor dimensions are incompatible with the attention output shape."},
        {"bias shape",
         [](Call &c) {
             c.compiled.settings.bias = true;
             // The last dimension is 5 where there are 6 keys. The type already equals the compute
             // type, which leaves the shape as the only fault.
             c.side.bias = gpuTensor({1, 2, 4, 5}, DataType::FP32);
         },
         "Attention additive bias must have shape "},
        {"bias type",
         [](Call &c) {
             c.compiled.settings.bias = true;
             // The shape is right, [1, 2, 4, 6] for 4 queries by 6 keys, but the type is that of
             // the operands instead of the FP32 compute type.
             c.side.bias = gpuTensor({1, 2, 4, 6}, DataType::FP16);
         },
         "Attention additive bias dtype must match attention compute dtype; Vexa does not insert hidden bias dtype conversions "
         "for cuDNN attention."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh call per case, so no setting or side tensor carries over to the next one.
        Call call;
        c.change(call);
        // A case that stamps without throwing yields "<no exception>", which matches no expected
        // message and fails below.
        const std::string thrown = thrownText([&] { call.stamp(); });
        EXPECT_TRUE(VexaTest::startsWith(thrown, c.message)) << thrown;
    }
}

TEST(AttentionStageChecks, BackwardStampingChecksDOAndTheGivenGradients) {
    const Call call;
    auto compiled = std::make_shared<CompiledAttentionBackward>();
    compiled->computeDType = DataType::FP32;
    compiled->graphName = "vexa_expr_attention_backward";
    compiled->dqRequested = compiled->dkRequested = compiled->dvRequested = true;
    // `gradients` holds the optional preallocated dQ, dK and dV in that order. It may be shorter
    // than three, and a std::nullopt skips a position.
    auto stamp = [&](const Tensor &dO, std::vector<std::optional<Tensor>> gradients) {
        return thrownText([&] { stampAttentionBackward(compiled, call.q, call.k, call.v, {}, dO, gradients, Stream(0), nullptr); });
    };
    EXPECT_EQ(stamp(gpuTensor({1, 2, 4, 8}, DataType::BF16), {}),
              "Attention-backward dO dtype must match q/k/v for the current cuDNN path. Vexa will not implicitly convert attention "
              "gradients during stamping.");
    // Six tokens where the forward output has the four of q. The type is right, so the dimension
    // check is the one reached.
    EXPECT_EQ(stamp(gpuTensor({1, 2, 6, 8}), {}),
              "Attention-backward dO dimensions do not match the corresponding forward attention output shape.");
    const Tensor dO = gpuTensor({1, 2, 4, 8});
    EXPECT_EQ(stamp(dO, {gpuTensor({1, 2, 6, 8})}), "Preallocated attention-backward dQ dimensions are incompatible.");
    // dQ is left out and dK has k's dimensions, so only its BF16 type is at odds with the compiled
    // stage.
    EXPECT_EQ(stamp(dO, {std::nullopt, gpuTensor({1, 2, 6, 8}, DataType::BF16)}),
              "Preallocated attention-backward dK dtype does not match compiled dtype.");
    // With every check passed, the unlinked stage is made with its own o and statistics.
    EXPECT_EQ(stamp(dO, {std::nullopt, std::nullopt, gpuTensor({1, 2, 6, 8})}), "<no exception>");
}

TEST(AttentionStageChecks, RetainedStateIsAllocatedOnceAndGuardsTheBackward) {
    Call call;
    const std::shared_ptr<StampedAttention> forward = call.stamp();
    EXPECT_FALSE(forward->preparedPlan()->descriptor.generateStats);
    // Retention switches the statistics on in a stage that was stamped without them, as the
    // descriptor shows before and after.
    forward->retainForwardStateForBackward();
    const std::shared_ptr<AttentionForwardState> state = forward->forwardState();
    ASSERT_TRUE(state->retained);
    EXPECT_TRUE(forward->preparedPlan()->descriptor.generateStats);
    // One statistic per head and query token: q's [1, 2, 4, 8] with the last dimension reduced to
    // 1.
    EXPECT_EQ(state->stats.getDimensions(), (Dims{1, 2, 4, 1}));
    EXPECT_EQ(state->stats.getDataType(), DataType::FP32);
    // Retaining only prepares the state. It becomes valid once the forward has run and filled it.
    EXPECT_FALSE(state->valid);
    const Tensor stats = state->stats;
    forward->run();
    EXPECT_TRUE(state->valid);
    // A second request must change nothing: new statistics or a cleared flag would lose what the
    // run above produced.
    forward->retainForwardStateForBackward();
    EXPECT_TRUE(state->stats == stats);
    EXPECT_TRUE(state->valid);

    // A backward linked to a state whose output does not fit its dO refuses before binding anything.
    auto compiled = std::make_shared<CompiledAttentionBackward>();
    compiled->computeDType = DataType::FP32;
    compiled->graphName = "vexa_expr_attention_backward";
    compiled->dqRequested = true;
    // Copied after the run, so the copy is already retained and valid and its output is the only
    // thing that can be refused. `state` itself stays untouched.
    auto mismatched = std::make_shared<AttentionForwardState>(*state);
    mismatched->output = gpuTensor({1, 2, 4, 8}, DataType::BF16);
    const Tensor dO = gpuTensor({1, 2, 4, 8});
    // Constructed directly, so that the stage can be handed the forward state. The tensors after
    // dO are dQ, dK, dV, the output and the statistics.
    const StampedAttentionBackward backward(compiled, call.q, call.k, call.v, {}, dO, gpuTensor({1, 2, 4, 8}), gpuTensor({1, 2, 6, 8}),
                                            gpuTensor({1, 2, 6, 8}), gpuTensor({1, 2, 4, 8}), gpuTensor({1, 2, 4, 1}, DataType::FP32),
                                            std::nullopt, Stream(0), mismatched);
    EXPECT_EQ(thrownText([&] { backward.run(); }), "Retained attention forward output is incompatible with attention-backward dO.");
    // The stage shares this state object, so replacing the output here is seen by its next run.
    // That run also shows that the refusal left the stage usable.
    mismatched->output = forward->getOutputTensor();
    EXPECT_EQ(thrownText([&] { backward.run(); }), "<no exception>");
}

}  // namespace
