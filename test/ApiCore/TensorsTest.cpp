/*
 * Checks how tensor and ragged tensor objects number themselves, validate their shapes, compare,
 * and survive being saved to JSON and loaded again. Calls expected to fail run inside thrownText,
 * which hands back the error text; isFailedCheck then looks for the condition that failed, while
 * other messages are compared directly. The identity test relies on the namespace-scope constants
 * being built in their written order before other tensors draw ids, so a tensor added ahead of
 * them would shift the expected numbers.
 */
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <thread>

using VexaImplementation::DataType;
using VexaTest::isFailedCheck;
using VexaTest::thrownText;
using namespace Vexa;

namespace {

// Taken while this file's statics are initialised, before any test constructs a tensor.
const uint64_t firstTensorId = Tensor(DataType::FP32, {1}).getId();
// Both tensors are temporaries, yet their ids stay used up: the ragged tensor built next gets
// 10002 and 10003 for its parts, and its own id from a separate sequence starting at 20000.
const uint64_t secondTensorId = Tensor(DataType::FP32, {1}).getId();
const RaggedTensor firstRagged(DataType::FP32, {}, 1, 1, DataType::UINT32);

// Going through text means a load sees only what serialised JSON can carry, not the in-memory
// object it was built from.
nlohmann::json roundTrip(const nlohmann::json &j) { return nlohmann::json::parse(j.dump()); }

}  // namespace

TEST(InterfaceTensor, IdentityCountersStartAtTheirBasesAndStayDistinctAcrossThreads) {
    EXPECT_EQ(firstTensorId, 10000u);
    EXPECT_EQ(secondTensorId, 10001u);
    EXPECT_EQ(firstRagged.getId(), 20000u);
    // Offsets are made first, then values.
    EXPECT_EQ(firstRagged.getRowPartitionToken().getId(), 10002u);
    EXPECT_EQ(firstRagged.getValues().getId(), 10003u);

    // Sized before the threads start, so the references they capture stay valid, and each thread
    // appends to its own vector without a lock.
    std::vector<std::vector<uint64_t>> ids(4);
    std::vector<std::thread> threads;
    for (auto &perThread : ids)
        threads.emplace_back([&perThread] {
            for (int i = 0; i < 500; ++i)
                perThread.push_back(Tensor(DataType::FP16, {2}).getId());
        });
    for (std::thread &thread : threads)
        thread.join();
    std::set<uint64_t> all;
    for (const auto &perThread : ids)
        all.insert(perThread.begin(), perThread.end());
    // Four threads making 500 tensors each give 2000 ids; a set drops duplicates, so any repeated
    // id would lower the count.
    EXPECT_EQ(all.size(), 2000u);

    const Tensor tensor(DataType::INT8, {3});
    const Tensor copy = tensor;
    EXPECT_EQ(copy, tensor);
    EXPECT_EQ(copy.getOriginalId(), tensor.getId());
    // Equal type and shape are not enough for equality: a separately built tensor differs, while a
    // copy compares equal.
    EXPECT_NE(Tensor(DataType::INT8, {3}), tensor);
}

TEST(InterfaceTensor, ShapeChecksSizesAndDescriptor) {
    // A zero is accepted in the leading dimension but refused in a later one, as the next check
    // shows with {5, 0}.
    EXPECT_NO_THROW(Tensor(DataType::FP32, {0, 5}));
    EXPECT_TRUE(isFailedCheck(thrownText([] { Tensor(DataType::FP32, {5, 0}); }), "dimensions[i] != 0"));
    const Tensor scalar(DataType::FP32, {});
    // With no dimensions the element count is the empty product, 1, so one FP32 takes 4 bytes.
    EXPECT_EQ(scalar.getTotalSizeInBytes(), 4u);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { scalar.getDescriptorString(); }), "!dimensions.empty()"));
    // 7 * 9 elements at 2 bytes each.
    EXPECT_EQ(Tensor(DataType::BF16, {7, 9}).getTotalSizeInBytes(), 126u);
    EXPECT_EQ(Tensor(DataType::FP32, {3, 4}).getDescriptorString(), "DataType fp32\nDimensions [3 4]\n");
    EXPECT_TRUE(isFailedCheck(thrownText([] { Tensor().getId(); }), "initialized"));

    Tensor reshaped(DataType::UINT8, {2, 6});
    const uint64_t id = reshaped.getId();
    // Reshaping works in place and keeps the id; 2 * 6 and 3 * 4 are both 12 elements, whereas {5}
    // changes the count and is refused.
    reshaped.reshape({3, 4});
    EXPECT_EQ(reshaped.getDimensions(), (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(reshaped.getId(), id);
    EXPECT_TRUE(isFailedCheck(thrownText([&] { reshaped.reshape({5}); }), "oldNumElements == newNumElements"));
}

TEST(InterfaceTensor, JsonRoundTripKeepsTheSavedIdAsOriginalIdForEveryDataType) {
    // Walks the enum by number, so a type added outside 10 to 25 is not covered until these bounds
    // change.
    for (int32_t code = 10; code <= 25; ++code) {
        const DataType type = static_cast<DataType>(code);
        const Tensor saved(type, {2, 3});
        const Tensor loaded = Tensor::deserialize(roundTrip(saved.architectureJson()));
        EXPECT_EQ(loaded.getDataType(), type) << code;
        EXPECT_EQ(loaded.getDimensions(), saved.getDimensions());
        EXPECT_EQ(loaded.getOriginalId(), saved.getId());
        EXPECT_NE(loaded.getId(), saved.getId());
    }
    nlohmann::json j = Tensor(DataType::BOOLEAN, {1}).architectureJson();
    EXPECT_EQ(j.at("data_type"), "boolean");
    j["version"] = "1.0.1";
    EXPECT_EQ(thrownText([&] { Tensor::deserialize(j); }), "Unsupported version in Tensor::deserialize: 1.0.1");
}

// A name that matches no type used to load as bool; it now refuses, naming the value.
TEST(InterfaceTensor, UnknownDataTypeNamesAreRefused) {
    // Names are case-sensitive, and the number 11 is refused even though it is a valid enum code,
    // because JSON identifies types by name only.
    for (const nlohmann::json &bad : {nlohmann::json("FP32"), nlohmann::json("float"), nlohmann::json(11)}) {
        nlohmann::json j = Tensor(DataType::FP32, {1}).architectureJson();
        j["data_type"] = bad;
        const std::string text = thrownText([&] { Tensor::deserialize(j); });
        EXPECT_TRUE(VexaTest::startsWith(text, "Unknown data type name '" +
                                                   (bad.is_string() ? bad.get<std::string>() : bad.dump()) + "'"))
            << text;
    }
}

TEST(InterfaceRaggedTensor, ConstructionChecks) {
    const Tensor values(DataType::FP32, {8, 2});
    struct Case {
        std::function<void()> construct;
        const char *condition;
    };
    // Every entry should break just the condition it names. The lambdas hold values by reference,
    // and its leading dimension of 8 is what makes a row limit of 9 too large.
    const std::vector<Case> cases = {
        {[&] { RaggedTensor(values, Tensor(DataType::INT32, {3})); },
         "offsetsDataTypeValid(rowPartitionToken.getDataType())"},
        {[&] { RaggedTensor(values, Tensor(DataType::UINT32, {0})); }, "offsetsDimensions[0] >= 1"},
        {[&] { RaggedTensor(values, Tensor(DataType::UINT32, {2, 2})); }, "offsetsDimensions.size() == 1"},
        {[&] { RaggedTensor(Tensor(DataType::FP32, {}), Tensor(DataType::UINT32, {2})); }, "!valuesDimensions.empty()"},
        {[&] { RaggedTensor(values, Tensor(DataType::UINT32, {3}), 9); },
         "maxValuesPerRow > 0 && maxValuesPerRow <= maxTotalValues"},
        {[&] { RaggedTensor(values, Tensor(DataType::UINT32, {3}), 0); },
         "maxValuesPerRow > 0 && maxValuesPerRow <= maxTotalValues"},
        {[&] { RaggedTensor(values, Tensor()); }, "rowPartitionToken.isInitialized()"},
        {[&] { RaggedTensor(DataType::FP32, {0}, 2, 8, DataType::UINT32); }, "dim > 0"},
        {[&] { RaggedTensor(DataType::FP32, {}, 2, 0, DataType::UINT32); }, "maxTotalValues > 0"},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(isFailedCheck(thrownText(c.construct), c.condition)) << c.condition;

    // Offsets hold one entry more than there are rows, so a single offset means an empty batch.
    const RaggedTensor empty(values, Tensor(DataType::UINT64, {1}));
    EXPECT_EQ(empty.getBatchSize(), 0u);
    EXPECT_FALSE(empty.hasMaxValuesPerRow());
    EXPECT_TRUE(isFailedCheck(thrownText([&] { empty.getMaxValuesPerRow(); }), "hasMaxValuesPerRow()"));
    // Three offsets give two rows, and a limit of 8 equal to the total is still allowed.
    const RaggedTensor full(values, Tensor(DataType::UINT32, {3}), 8);
    EXPECT_EQ(full.getMaxValuesPerRow(), 8u);
    EXPECT_EQ(full.getTrailingDimensions(), std::vector<uint64_t>{2});
    EXPECT_EQ(full.getRowPartitionId(), full.getRowPartitionToken().getId());
}

TEST(InterfaceRaggedTensor, WithValuesSharesThePartition) {
    const RaggedTensor ragged(DataType::FP16, {4}, 3, 10, 5, DataType::UINT32);
    // The replacement may change the data type and trailing dimensions, but its leading dimension
    // must stay 10, which is why 11 is refused below.
    const RaggedTensor other = ragged.withValues(Tensor(DataType::INT32, {10, 2, 2}));
    EXPECT_TRUE(other.sharesPartitionWith(ragged));
    EXPECT_NE(other.getId(), ragged.getId());
    EXPECT_EQ(other.getValuesDataType(), DataType::INT32);
    EXPECT_EQ(other.getMaxValuesPerRow(), 5u);
    // Sharing depends on having the same partition, not on matching sizes: this one has the same
    // batch size and total but its own offsets.
    EXPECT_FALSE(RaggedTensor(DataType::FP16, {4}, 3, 10, DataType::UINT32).sharesPartitionWith(ragged));
    EXPECT_TRUE(isFailedCheck(thrownText([&] { ragged.withValues(Tensor(DataType::FP16, {11, 4})); }),
                              "dimensions.front() == maxTotalValues"));
    const VexaImplementation::RaggedTensorDescriptor descriptor = ragged.getDescriptor();
    EXPECT_EQ(descriptor.getRowPartition().getBatchSize(), 3u);
    EXPECT_EQ(descriptor.getRowPartition().getMaxValuesPerRow(), 5u);
    EXPECT_EQ(descriptor.getTrailingDimensions(), std::vector<uint64_t>{4});
}

TEST(InterfaceRaggedTensor, JsonReadsBothVersionsAndRefusesOthers) {
    const RaggedTensor saved(DataType::FP32, {3}, 4, 12, 6, DataType::UINT64);
    nlohmann::json j = roundTrip(saved.architectureJson());
    EXPECT_EQ(j.at("version"), "1.1.0");
    const RaggedTensor loaded = RaggedTensor::deserialize(j);
    EXPECT_EQ(loaded.getOriginalId(), saved.getId());
    EXPECT_EQ(loaded.getMaxValuesPerRow(), 6u);
    EXPECT_EQ(loaded.getDescriptor(), saved.getDescriptor());
    EXPECT_EQ(loaded.getValues().getOriginalId(), saved.getValues().getId());
    // Each load builds a fresh partition, so two loads of the same JSON do not share one.
    EXPECT_FALSE(loaded.sharesPartitionWith(RaggedTensor::deserialize(j)));

    // The older version is accepted without max_values_per_row, and the result then reports no row
    // limit.
    j["version"] = "1.0.0";
    j.erase("max_values_per_row");
    EXPECT_FALSE(RaggedTensor::deserialize(j).hasMaxValuesPerRow());
    j["ragged_rank"] = 2;
    EXPECT_EQ(thrownText([&] { RaggedTensor::deserialize(j); }), "Unsupported ragged_rank in RaggedTensor::deserialize: 2");
    // ragged_rank is still 2 here, so getting the version message shows that the version is
    // checked first.
    j["version"] = "2.0.0";
    EXPECT_EQ(thrownText([&] { RaggedTensor::deserialize(j); }), "Unsupported version in RaggedTensor::deserialize: 2.0.0");
    // Starting again from the saved object discards the earlier edits, leaving batch_size as the
    // only mismatch: 5 against the 4 rows implied by the offsets.
    j = saved.architectureJson();
    j["batch_size"] = 5;
    EXPECT_TRUE(isFailedCheck(thrownText([&] { RaggedTensor::deserialize(j); }), "ragged.getBatchSize() == expectedBatchSize"));
}
