/*
 * Exercises batches, their source owners, leases and the base session rules without a dataset.
 * Small host tensors, a ragged tensor and a stub materializer supply the values, and a log passed
 * as the owners' callback shows how often and with which events they were released. A minimal
 * session hands out such batches and counts those that come back, so a lease can be followed from
 * acquire to recycle. The event test also needs a CUDA stream on device 0.
 */
#include "DeepLearning/Api/Data/BatchSession.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using VexaImplementation::DataType;
using VexaImplementation::Tensor;
using VexaImplementation::TensorDescriptor;
using VexaImplementation::TensorPlacement;
using VexaTest::thrownText;
using namespace Vexa;

namespace {

// The row count can vary so that the same helper also supplies the 16-row values of the ragged
// tensor.
Tensor hostTensor(uint64_t rows = 4) {
    return Tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(DataType::FP32, {rows, 2}));
}

// The 16 value rows match the partition's capacity of 16. The offsets are not filled in, because
// the tests look at the kind of the value and not at its rows.
VexaImplementation::RaggedTensor raggedTensor() {
    const VexaImplementation::RowPartitionDescriptor partition(4, 16, 0, DataType::UINT32);
    Tensor offsets(TensorPlacement(TensorPlacement::MemDevices::CPU), partition.getOffsetsDescriptor());
    return VexaImplementation::RaggedTensor(hostTensor(16), VexaImplementation::RowPartitionRuntime(offsets, partition));
}

// Enqueues no work: the tests read its output descriptor and never materialize through it.
class FixedMaterializer : public DeviceBatchMaterializer {
   public:
    TensorDescriptor getOutputDescriptor() const override { return TensorDescriptor(DataType::INT32, {4}); }
    TensorPlacement getOutputPlacement() const override { return TensorPlacement(TensorPlacement::MemDevices::GPU, 0); }
    std::optional<DeviceAccessPolicyWindow> getAccessPolicy() const override { return std::nullopt; }
    void enqueueMaterialization(Tensor &, Stream &) const override {}
};

// The callback captures the log by address, so the log must stay in place and outlive every owner
// that holds it. Calls add up, while the events are those of the latest call.
struct ReleaseLog {
    int calls = 0;
    std::vector<Event> events;
    std::function<void(std::vector<Event>)> callback() {
        return [this](std::vector<Event> received) {
            ++calls;
            events = std::move(received);
        };
    }
};

// A session that serves one batch per acquire whose single owner logs into `released`.
class OneBatchSession : public BatchSession {
   public:
    OneBatchSession() : BatchSession(4) {}
    uint64_t getNumBatchesPerEpoch(ExampleType) override { return 1; }
    uint64_t getNumExamples(ExampleType) override { return 4; }
    uint64_t getNextBatchNum(ExampleType) override { return 0; }
    Batch acquireBatch(ExampleType, uint64_t &batchNum) override {
        // Throws before batchNum or any batch is touched, to stand for a backend that fails.
        if (failAcquire)
            throw std::runtime_error("no batch");
        batchNum = 0;
        Batch batch;
        batch.insert("a", hostTensor());
        // The owner is given no ready event, so a release without consumers passes an empty list.
        batch.addSourceResource({"a"}, BatchSourceOwner(released.callback()));
        return batch;
    }
    void recycleBatch(ExampleType, Batch &&batch) override {
        ++recycled;
        // An empty keep set releases every owner. It comes before the throw, so the resources are
        // given back even when recycling fails.
        batch.releaseSourceResourcesExcept({});
        if (throwOnRecycle)
            throw std::runtime_error("recycle failed");
    }
    ReleaseLog released;
    int recycled = 0;
    bool failAcquire = false;
    bool throwOnRecycle = false;
};

}  // namespace

TEST(Batch, ValuesLookupsAndKinds) {
    Batch batch;
    // A batch without fields counts as dense only, but not as having source references for all its
    // fields.
    EXPECT_TRUE(batch.isDenseOnly());
    EXPECT_FALSE(batch.allFieldsHaveSourceReferences());
    batch.insert("a", hostTensor());
    batch.insert("x", raggedTensor());
    batch.insert("ids", DeviceBatchReference(std::make_shared<FixedMaterializer>(), 4));
    EXPECT_TRUE(batch.isTensor("a"));
    EXPECT_TRUE(batch.isRaggedTensor("x"));
    EXPECT_TRUE(batch.isDeviceBatchReference("ids"));
    // Asking for the kind of an unknown name gives false, whereas at() below throws for one.
    EXPECT_FALSE(batch.isTensor("missing"));
    EXPECT_FALSE(batch.isDenseOnly());
    EXPECT_EQ(batch.getDeviceBatchReference("ids").getOutputDescriptor().getDimensions(), std::vector<uint64_t>{4});
    EXPECT_EQ(thrownText([&] { batch.getTensor("x"); }), "Batch input 'x' is a ragged tensor value, not a dense tensor value.");
    EXPECT_EQ(thrownText([&] { batch.at("y"); }), "Batch is missing input 'y'.");
    // Both "x" and "ids" are non-dense. The message names "ids", which sorts first although it was
    // inserted later.
    EXPECT_EQ(thrownText([&] { denseTensorMapFromBatchOrThrow(batch, "Evaluator"); }),
              "Evaluator contains non-dense batch input 'ids' (device batch reference), but this execution path "
              "currently accepts only dense tensor inputs.");
    // A name already in use is refused rather than overwritten.
    EXPECT_NE(thrownText([&] { batch.insert("a", hostTensor()); }).find("inserted"), std::string::npos);
    EXPECT_NE(thrownText([&] { batch.insert("b", Tensor()); }).find("tensor.isInitialized()"), std::string::npos);
    // Zero is refused and leaves the count unset, as the next check confirms.
    EXPECT_NE(thrownText([&] { batch.setValidExampleCount(0); }).find("validExampleCount >= 1"), std::string::npos);
    EXPECT_FALSE(batch.getValidExampleCount().has_value());
    batch.setValidExampleCount(3);
    EXPECT_EQ(batch.getValidExampleCount(), 3u);
    EXPECT_EQ(batchFromTensorMap({{"p", hostTensor()}, {"q", hostTensor()}}).getValues().size(), 2u);
}

// Owners fire their callbacks once, with consumers' events in recording order and then the ready
// event; releasing all but a kept field releases only the owners that back none of the kept fields.
TEST(Batch, SourceResourcesReleaseOnceWithTheirEvents) {
    Stream stream(0);
    Event ready = stream.putEvent(false, true);
    // Declared outside the block so that the logs outlive the batch whose owners write to them.
    ReleaseLog shared, single, unused;
    {
        Batch batch;
        batch.insert("a", hostTensor());
        batch.insert("b", hostTensor());
        batch.insert("c", hostTensor());
        batch.addSourceResource({"a", "b"}, BatchSourceOwner(shared.callback(), ready));
        batch.addSourceResource({"c"}, BatchSourceOwner(single.callback()));
        EXPECT_TRUE(batch.allFieldsHaveSourceReferences());
        const Event first = batch.findSourceReference("a")->recordConsumption(stream);
        // Waiting for readiness registers no consumer, so no event for it appears in the expected
        // list.
        batch.findSourceReference("b")->waitUntilReady(stream);
        const Event second = batch.findSourceReference("b")->recordConsumption(stream);
        batch.findSourceReference("c")->waitUntilReady(stream);
        // Keeping "a" also keeps "b", since one owner backs both; the owner of "c" is released at
        // once. It had no ready event and no recorded consumer, hence the empty list.
        batch.releaseSourceResourcesExcept({"a"});
        EXPECT_EQ(shared.calls, 0);
        EXPECT_EQ(single.calls, 1);
        EXPECT_TRUE(single.events.empty());
        EXPECT_EQ(thrownText([&] { batch.findSourceReference("c")->recordConsumption(stream); }),
                  "Cannot register a BatchSourceReference consumer after its producer was released.");
        // The released reference can still be looked up; it merely refuses new consumers.
        ASSERT_NE(batch.findSourceReference("c"), nullptr);
        // A move carries the owners along; replacing the batch releases the rest.
        Batch moved = std::move(batch);
        EXPECT_EQ(shared.calls, 0);
        const std::vector<uint64_t> expected = {first.getId(), second.getId(), ready.getId()};
        // Assigning an empty batch drops the old contents, which fires the shared owner's callback
        // here, not at the end of the block.
        moved = Batch();
        ASSERT_EQ(shared.calls, 1);
        std::vector<uint64_t> ids;
        for (const Event &event : shared.events)
            ids.push_back(event.getId());
        EXPECT_EQ(ids, expected);
    }
    // The counts are unchanged after the block, so destroying the batches released nothing twice.
    EXPECT_EQ(shared.calls, 1);
    EXPECT_EQ(single.calls, 1);
    BatchSourceOwner owner(unused.callback());
    // A second explicit release has no effect.
    owner.release();
    owner.release();
    EXPECT_EQ(unused.calls, 1);
    stream.synchronize();
}

TEST(BatchLease, GivesTheBatchBackOnceAndSwallowsRecycleErrors) {
    auto session = std::make_shared<OneBatchSession>();
    uint64_t batchNum = 9;
    {
        BatchLease lease = session->leaseBatch(ExampleType::TRAIN, batchNum);
        EXPECT_EQ(batchNum, 0u);
        EXPECT_TRUE(lease.get().isTensor("a"));
        // The move transfers the duty to give the batch back. The old lease throws on get() and
        // its reset() does nothing, so the one recycle happens when the new lease leaves the
        // block.
        BatchLease moved = std::move(lease);
        EXPECT_EQ(thrownText([&] { lease.get(); }), "BatchLease is empty.");
        lease.reset();
        EXPECT_EQ(session->recycled, 0);
    }
    EXPECT_EQ(session->recycled, 1);
    EXPECT_EQ(session->released.calls, 1);
    session->throwOnRecycle = true;
    // The session counts the batch before it throws, so the count of two below proves that
    // recycling was tried and its error swallowed.
    EXPECT_NO_THROW(session->leaseBatch(ExampleType::TRAIN, batchNum).reset());
    EXPECT_EQ(session->recycled, 2);
    EXPECT_EQ(thrownText([] { BatchLease(nullptr, ExampleType::TRAIN, Batch()); }), "BatchLease requires a BatchSession.");
}

TEST(BatchSession, LeasingRulesAndTailMode) {
    // A lease has to share ownership of its session, which an object on the stack cannot offer.
    OneBatchSession onStack;
    uint64_t batchNum = 0;
    EXPECT_EQ(thrownText([&] { onStack.leaseBatch(ExampleType::TRAIN, batchNum); }),
              "BatchSession must be owned by std::shared_ptr before acquiring a BatchLease.");
    auto session = std::make_shared<OneBatchSession>();
    using VexaImplementation::BatchTailMode;
    EXPECT_EQ(thrownText([&] { session->setBatchTailModeForRuntime(BatchTailMode::LEGACY_WRAPPED); }),
              "BatchSession backend does not implement legacy wrapped-tail batching.");
    EXPECT_EQ(session->getBatchTailMode(), BatchTailMode::EXACT_PARTIAL);
    // The failed attempt already fixes the tail mode, even though no batch was handed out: the
    // same request now gets a different refusal.
    session->failAcquire = true;
    EXPECT_EQ(thrownText([&] { session->leaseBatch(ExampleType::TRAIN, batchNum); }), "no batch");
    EXPECT_EQ(thrownText([&] { session->setBatchTailModeForRuntime(BatchTailMode::LEGACY_WRAPPED); }),
              "Batch tail mode must be selected before the first batch is leased.");
    // Selecting the mode already in force is still accepted.
    session->setBatchTailModeForRuntime(BatchTailMode::EXACT_PARTIAL);
    // The test session overrides neither query, so these are the base class's answers: kind 0, no
    // placement and no requirements.
    const BatchFieldSourceDescription description = session->getBatchFieldSourceDescription("a");
    EXPECT_EQ(description.kind, 0u);
    EXPECT_FALSE(description.placement.has_value());
    EXPECT_TRUE(session->getDatasetFieldMaterializationRequirements().empty());
}
