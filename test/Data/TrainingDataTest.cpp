/*
 * Checks how TrainingData validates its parts, opens sessions and picks the partition a caller
 * needs. A fake dataset answers openBatchSession with a session that stores the splits and
 * requirements it was handed, so the tests can read back what TrainingData passed down. The fake
 * also counts the openings, which shows that a refused request stopped before reaching the
 * dataset. The fake and the manifest helper share one dataset id and, except where a mismatch is
 * wanted, a row count of 10.
 */
#include "DeepLearning/Api/Data/TrainingData.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Vexa;
using VexaImplementation::DataType;
using VexaTest::thrownText;

namespace {

const DatasetId kTrainingDataId("0123abcd-0000-4000-8000-00000000beef");

// Serves no data: the counts are zero and acquireBatch returns a default Batch, because the tests
// read just the session's properties and the stored splits and requirements.
class RecordingSession : public BatchSession {
   public:
    RecordingSession(uint64_t batchSize, DatasetSplitManifest splits, TrainingData::Requirements requirements)
        : BatchSession(batchSize), splits(std::move(splits)), requirements(std::move(requirements)) {}
    uint64_t getNumBatchesPerEpoch(ExampleType) override { return 0; }
    uint64_t getNumExamples(ExampleType) override { return 0; }
    uint64_t getNextBatchNum(ExampleType) override { return 0; }
    Batch acquireBatch(ExampleType, uint64_t &) override { return Batch(); }
    void recycleBatch(ExampleType, Batch &&) override {}
    DatasetSplitManifest splits;
    TrainingData::Requirements requirements;
};

// A dataset with a dense field "a" (id 0) and, optionally, a ragged field "r" (id 1).
class TrainingDataFakeDataset : public NamedDataset {
   public:
    TrainingDataFakeDataset(uint64_t rows, bool withRagged, bool returnsNull = false)
        : rows(rows), returnsNull(returnsNull), schema(fields(withRagged)) {}
    const DatasetId &getId() const override { return kTrainingDataId; }
    uint64_t getNumExamples() const override { return rows; }
    const DatasetSchema &getSchema() const override { return schema; }
    const DatasetField &getField(std::string_view name) const override { return schema.getField(name); }
    std::shared_ptr<BatchSession> openBatchSession(const DatasetSplitManifest &splits, const BatchPolicy &policy,
                                                   const DatasetAccessPolicy &, uint64_t,
                                                   const TrainingData::Requirements &requirements) const override {
        // Counted before the null return, so it tells how often the dataset was asked, not how
        // many sessions came back.
        ++opened;
        if (returnsNull)
            return nullptr;
        return std::make_shared<RecordingSession>(policy.getBatchSize(), splits, requirements);
    }
    mutable int opened = 0;

   private:
    static std::vector<DatasetField> fields(bool withRagged) {
        std::vector<DatasetField> list = {{0, "a", DataType::FP32, {2}, DatasetFieldKind::DENSE}};
        if (withRagged)
            list.push_back({1, "r", DataType::FP32, {3}, DatasetFieldKind::RAGGED});
        return list;
    }
    uint64_t rows;
    bool returnsNull;
    DatasetSchema schema;
};

// Splits ten rows: 0 to 3 for training, 4 and 5 for validation "a" (the default), 6 and 7 for "b",
// no rows for "none", and 8 and 9 for test when explicitTest is set. The rows argument changes the
// declared row count, not these ranges.
DatasetSplitManifest manifest(uint64_t rows, bool explicitTest) {
    return DatasetSplitManifest(
        kTrainingDataId, rows, ExampleIndexSet::contiguous(0, 4),
        {{"a", ExampleIndexSet::contiguous(4, 2)},
         {"b", ExampleIndexSet::contiguous(6, 2)},
         {"none", ExampleIndexSet::contiguous(0, 0)}},
        "a", explicitTest ? std::optional<ExampleIndexSet>(ExampleIndexSet::contiguous(8, 2)) : std::nullopt);
}

TrainingData trainingData(std::shared_ptr<const NamedDataset> dataset, bool explicitTest = false) {
    return TrainingData(std::move(dataset), manifest(10, explicitTest), BatchPolicy(32, true, 7), DatasetAccessPolicy{},
                        "digits");
}

}  // namespace

TEST(TrainingData, ConstructionChecks) {
    EXPECT_EQ(thrownText([] { BatchPolicy(0, true, 1); }), "BatchPolicy batch_size must be >= 1.");
    // A seed needs randomisation, but randomisation needs no seed: the next line accepts nullopt.
    EXPECT_EQ(thrownText([] { BatchPolicy(32, false, 7); }), "BatchPolicy random_seed requires randomize_train=true.");
    EXPECT_NO_THROW(BatchPolicy(32, true, std::nullopt));
    EXPECT_EQ(thrownText([] { trainingData(nullptr); }), "TrainingData dataset must not be null.");
    EXPECT_EQ(thrownText([] {
                  TrainingData(std::make_shared<TrainingDataFakeDataset>(10, false), manifest(10, false),
                               BatchPolicy(1, false, {}), DatasetAccessPolicy{}, "");
              }),
              "TrainingData dataset_name must not be empty.");
    // The ids match, so the row count is what differs: the fake has 11 rows and the manifest
    // declares 10.
    EXPECT_EQ(thrownText([] { trainingData(std::make_shared<TrainingDataFakeDataset>(11, false)); }),
              "DatasetSplitManifest dataset row count does not match the opened dataset.");
}

TEST(TrainingData, SessionsAndRequirements) {
    const auto dataset = std::make_shared<TrainingDataFakeDataset>(10, true);
    const TrainingData data = trainingData(dataset);
    EXPECT_EQ(thrownText([&] { data.openSession(0, {{0, {0, {}}}}); }), "TrainingData max_in_flight_batches must be >= 1.");
    // Leaving out the requirements asks for all fields, which a ragged field rules out.
    EXPECT_TRUE(VexaTest::startsWith(thrownText([&] { data.openSession(2); }),
                                     "TrainingData cannot open all fields when the dataset contains ragged field 'r'."));
    // The numbers follow the fixture: 32 is the batch size set in trainingData and 3 the width of
    // field "r". The leading size of the values tensor, 64, is repeated in the row partition.
    const VexaImplementation::RaggedTensorDescriptor descriptor(
        VexaImplementation::TensorDescriptor(DataType::FP32, {64, 3}),
        VexaImplementation::RowPartitionDescriptor(32, 64, 0, DataType::UINT32));
    const TrainingData::Requirements wanted = {{0, {0, {}}}, {1, {1, descriptor}}};
    const auto session = data.openSession(2, wanted);
    // The fake is never given this name, so TrainingData itself must have put it on the session.
    EXPECT_EQ(session->getDatasetName(), "digits");
    EXPECT_EQ(session->getBatchSize(), 32u);
    EXPECT_EQ(std::static_pointer_cast<RecordingSession>(session)->requirements.size(), 2u);

    // The name is looked up before the dataset is asked, so the counter stays at 1, from the
    // successful openSession above. The two refused openSession calls did not count either.
    EXPECT_THROW(data.openValidationSession("missing", 2, wanted), std::out_of_range);
    EXPECT_EQ(dataset->opened, 1) << "no session was opened for a refused request";
    const auto validation = std::static_pointer_cast<RecordingSession>(data.openValidationSession("b", 2, wanted));
    EXPECT_EQ(validation->getDatasetName(), "digits:validation:b");
    EXPECT_EQ(validation->splits.getDefaultValidationName(), "b");
    // With no test split, the test population follows the default validation, now "b": rows 6 and
    // 7, where the manifest's own default "a" would give 4 and 5. An explicit test split stays at
    // 8 and 9, as checked below.
    EXPECT_TRUE(validation->splits.getTest() == ExampleIndexSet::contiguous(6, 2)) << "without an explicit test split";

    const TrainingData withTest = trainingData(dataset, true);
    const auto explicitTest = std::static_pointer_cast<RecordingSession>(withTest.openValidationSession("b", 2, wanted));
    EXPECT_TRUE(explicitTest->splits.getTest() == ExampleIndexSet::contiguous(8, 2));

    // Built without the ragged field, so openSession without requirements gets past that check and
    // reaches the dataset, which returns null.
    const TrainingData nullBackend = trainingData(std::make_shared<TrainingDataFakeDataset>(10, false, true));
    EXPECT_EQ(thrownText([&] { nullBackend.openSession(1); }), "NamedDataset backend returned a null BatchSession.");
}

TEST(TrainingData, NonEmptyPartitions) {
    const TrainingData data = trainingData(std::make_shared<TrainingDataFakeDataset>(10, false));
    EXPECT_EQ(data.requireNonEmptyPartition(ExampleType::TRAIN, "Trainer::fit").size(), 4u);
    EXPECT_TRUE(data.requireNonEmptyPartition(ExampleType::TEST, "Trainer::evaluate") == ExampleIndexSet::contiguous(4, 2))
        << "without a test partition the default validation population is checked";
    // "none" exists but holds no rows. Making it the default is accepted; the refusal comes when a
    // caller demands a non-empty partition, and the message starts with the caller's name.
    const TrainingData emptyDefault(std::make_shared<TrainingDataFakeDataset>(10, false),
                                    manifest(10, false).withDefaultValidation("none"), BatchPolicy(1, false, {}),
                                    DatasetAccessPolicy{}, "digits");
    EXPECT_EQ(thrownText([&] { emptyDefault.requireNonEmptyPartition(ExampleType::VALIDATE, "Trainer::fit"); }),
              "Trainer::fit requires a non-empty validate partition.");
    // A value outside the known partitions gets a message of its own instead of being reported as
    // empty.
    EXPECT_EQ(thrownText([&] { data.requireNonEmptyPartition(static_cast<ExampleType>(7), "Trainer::fit"); }),
              "Trainer::fit requires a concrete dataset partition.");
}
