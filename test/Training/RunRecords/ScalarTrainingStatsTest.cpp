/*
 * Checks the path of scalar statistics from tensors to a training snapshot. The copy functions
 * read one float from a CPU tensor, a batch input or a set of loss outputs, and raise a named
 * error when the value cannot be read. The assignment function then routes the delivered values by
 * name into snapshot fields. Error texts are compared in full, so rewording a message means
 * changing these tests too.
 */
#include "DeepLearning/Api/Training/Executors/ScalarTrainingStats.h"

#include "DeepLearning/Api/Data/Batch.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaImplementation::Tensor;
using VexaImplementation::TensorDescriptor;
using VexaImplementation::TensorPlacement;

namespace {

// Without firstBytes the helper writes nothing into the tensor, so such a tensor suits only tests
// that do not depend on its contents. The caller must keep byteCount within the size given by the
// type and dimensions.
Tensor hostTensor(DataType dataType, std::vector<uint64_t> dimensions, const void *firstBytes = nullptr, size_t byteCount = 0) {
    Tensor tensor(TensorPlacement(TensorPlacement::MemDevices::CPU), TensorDescriptor(dataType, dimensions));
    if (firstBytes != nullptr)
        std::memcpy(tensor.getMemPtr<void>(), firstBytes, byteCount);
    return tensor;
}

Tensor floatTensor(std::vector<float> values) {
    return hostTensor(DataType::FP32, {values.size()}, values.data(), values.size() * sizeof(float));
}

// Returns an empty text when the action does not throw, so comparing with a non-empty expected
// message also fails if the exception is missing.
std::string messageOf(const std::function<void()> &action) {
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "";
}

// A device batch value; the copy functions must refuse it before materialising anything.
class UnusedMaterializer : public Vexa::DeviceBatchMaterializer {
   public:
    TensorDescriptor getOutputDescriptor() const override { return TensorDescriptor(DataType::FP32, {1}); }
    TensorPlacement getOutputPlacement() const override { return TensorPlacement(TensorPlacement::MemDevices::GPU); }
    std::optional<Vexa::DeviceAccessPolicyWindow> getAccessPolicy() const override { return std::nullopt; }
    // Records a test failure if the refusal comes too late and the value is materialised after
    // all.
    void enqueueMaterialization(Tensor &, Stream &) const override { ADD_FAILURE() << "materialised"; }
};

}  // namespace

TEST(CopyCpuScalarTensor, ReadsTheFirstFloatAndRefusesEveryOtherElementType) {
    EXPECT_EQ(copyCpuScalarTensor(floatTensor({2.5f, 7.0f}), "loss"), 2.5f);

    // An int32 holding 1 would read as a denormal float: refused by name and type.
    const int32_t one = 1;
    const Tensor int32Tensor = hostTensor(DataType::INT32, {1}, &one, sizeof(one));
    EXPECT_EQ(messageOf([&] { copyCpuScalarTensor(int32Tensor, "hits"); }),
              "Training stat tensor 'hits' must have element type fp32, but it has int32.");
    // The refusal depends on the element type alone: these tensors have four elements, and no
    // values were written to them.
    for (DataType other : {DataType::FP16, DataType::UINT8, DataType::BF16, DataType::FP64}) {
        const Tensor tensor = hostTensor(other, {4});
        EXPECT_THROW(copyCpuScalarTensor(tensor, "s"), std::runtime_error);
    }
}

TEST(CopyInputAndAggregateStats, MessagesForMissingAndNonDenseValues) {
    Batch batch;
    batch.insert("weight", floatTensor({4.0f}));
    EXPECT_EQ(copyInputScalarStatTensor(batch, "weight"), 4.0f);
    EXPECT_EQ(messageOf([&] { copyInputScalarStatTensor(batch, "rate"); }),
              "Requested input training stat tensor 'rate' was not present in batch inputs.");
    // The name is present but holds a device reference, so the error must differ from the one for
    // a missing name.
    batch.insert("resident", Vexa::DeviceBatchReference(std::make_shared<UnusedMaterializer>(), 1));
    EXPECT_EQ(messageOf([&] { copyInputScalarStatTensor(batch, "resident"); }),
              "Requested input training stat tensor 'resident' is not a materialized dense tensor.");

    std::map<std::string, Tensor> outputs{{"a", floatTensor({1.5f})}, {"b", floatTensor({2.25f})}};
    // The aggregate is the sum of the named outputs, 1.5 + 2.25 = 3.75, not their mean. An empty
    // name list is an error, not a sum of zero.
    EXPECT_EQ(copyAggregateLossStatTensor(outputs, {"a", "b"}), 3.75f);
    EXPECT_EQ(messageOf([&] { copyAggregateLossStatTensor(outputs, {}); }),
              "Requested aggregate training stat tensor 'loss', but the graph has no output-backed reportable losses.");
    EXPECT_EQ(messageOf([&] { copyAggregateLossStatTensor(outputs, {"a", "c"}); }),
              "Requested aggregate training stat tensor 'loss', but reportable graph loss 'c' was not present in batch outputs.");
}

TEST(AssignScalarStatsToSnapshot, RoutesNamesAndSumsReportableLossesOnlyWhenAllArrived) {
    struct Case {
        const char *name;
        std::vector<std::string> names;
        std::vector<ScalarStatSlot> slots;
        std::optional<double> loss;
    };
    // A slot's flag tells whether its value arrived. In the second case the 9.0 is ignored and no
    // partial sum of 1.0 is reported; in the third the delivered "loss" of 0.5 replaces the sum of
    // 3.0.
    const std::vector<Case> cases = {
        {"both reportable losses", {"a", "b"}, {{true, 1.0f}, {true, 2.0f}}, 3.0},
        {"one reportable loss missing", {"a", "b"}, {{true, 1.0f}, {false, 9.0f}}, std::nullopt},
        {"a delivered loss wins", {"a", "b", "loss"}, {{true, 1.0f}, {true, 2.0f}, {true, 0.5f}}, 0.5},
    };
    for (const Case &c : cases) {
        TrainingStatsSnapshot snapshot;
        assignScalarStatsToSnapshot(snapshot, c.names, c.slots, {"a", "b"});
        EXPECT_EQ(snapshot.loss, c.loss) << c.name;
    }

    TrainingStatsSnapshot snapshot;
    // Both "lr" and "learning_rate" are kept out of the general scalars, and 0.25 is the rate that
    // remains. The reportable "a" lands in losses and scalars alike, while "top1" goes to scalars
    // only.
    assignScalarStatsToSnapshot(snapshot, {"lr", "learning_rate", "momentum", "a", "top1"},
                                {{true, 0.1f}, {true, 0.25f}, {true, 0.9f}, {true, 1.5f}, {true, 0.75f}}, {"a"});
    EXPECT_EQ(snapshot.learningRate, 0.25);
    // The value is widened from float, so it must be compared with 0.9f as a double; the literal
    // 0.9 differs from it.
    EXPECT_EQ(snapshot.momentum, static_cast<double>(0.9f));
    EXPECT_EQ(snapshot.losses, (std::unordered_map<std::string, double>{{"a", 1.5}}));
    EXPECT_EQ(snapshot.scalars, (std::unordered_map<std::string, double>{{"a", 1.5}, {"top1", 0.75}}));
    EXPECT_EQ(snapshot.loss, 1.5);

    // One name with no slot breaks the rule that both lists have equal length, and the error text
    // must quote that condition.
    EXPECT_NE(messageOf([&] { assignScalarStatsToSnapshot(snapshot, {"a"}, {}, {}); })
                  .find("scalarTensorNames.size() == scalarStats.size()"),
              std::string::npos);
}

TEST(OutputBackedReportableLossNames, KeepsLossesThatAreOutputsSortedOnce) {
    // "hidden" drops out because it is not an output, and "prediction" because it is not a
    // reportable loss. The repeated "z" is kept once.
    EXPECT_EQ(outputBackedReportableLossNames({"z", "a", "hidden", "z"}, {"a", "z", "prediction"}),
              (std::vector<std::string>{"a", "z"}));
}
