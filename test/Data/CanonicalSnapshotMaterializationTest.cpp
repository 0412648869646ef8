// The checked host snapshot a canonical device copy is uploaded from: a matching description gets
// every field, a description of another dataset, size or schema is refused.
#include "DataTestFolder.h"
#include "DeepLearning/Api/Data/FileDataset.h"
#include "DeepLearning/Implementation/Data/Materialization/DatasetMaterializationDescription.h"
#include "DeepLearning/Implementation/Data/Residency/CanonicalSnapshotMaterialization.h"
#include "Support/ThrownText.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include <gtest/gtest.h>

namespace {

using namespace Vexa;
using namespace VexaImplementation;
using VexaTest::TemporaryFolder;
using VexaTest::thrownText;

// Writes three examples with a pair of integers and one float. The name of the second field is a
// parameter so that two datasets can differ in schema alone, with equal types, shapes and row
// counts.
std::shared_ptr<FileDataset> writeDense(const std::filesystem::path &directory, const std::string &secondField) {
    DatasetWriter writer(directory, DatasetLayout::fromTensorShapes({{"a", {2}, DataType::INT32}, {secondField, {1}, DataType::FP32}}),
                         4, std::nullopt, false);
    for (int32_t e = 0; e < 3; ++e) {
        // The examples are {0, 0}, {1, -1} and {2, -2}, with 0, 0.5 and 1 in the second field.
        const int32_t a[2] = {e, -e};
        const float b = 0.5f * e;
        // Sizes are in bytes: sizeof a covers the whole array, 8, and the single float takes 4.
        writer.writeIndexedExample({{"a", {DataType::INT32, {2}, a, sizeof a}}, {secondField, {DataType::FP32, {1}, &b, 4}}});
    }
    writer.close();
    return FileDataset::open(directory);
}

// Each refusal starts from a fresh copy of the matching description and changes one member, so the
// message shows which check caught it.
TEST(CanonicalSnapshotMaterialization, ChecksTheSnapshotAgainstItsDescription) {
    TemporaryFolder folder;
    const auto dataset = writeDense(folder.path() / "d", "b");
    const DatasetMaterializationDescription description = describeDatasetMaterialization(*dataset);
    const MaterializedNamedDatasetSnapshot snapshot = materializeCanonicalSnapshot(dataset, description);
    EXPECT_EQ(snapshot.numExamples, 3u);
    // The example count becomes the leading dimension: three examples of shape {2} give {3, 2}.
    EXPECT_EQ(snapshot.field(description.schema.getField("a").id).getDimensions(), (std::vector<uint64_t>{3, 2}));

    DatasetMaterializationDescription otherIdentity = description;
    otherIdentity.datasetId = DatasetId::fromStableMaterial("another dataset");
    EXPECT_EQ(thrownText([&] { materializeCanonicalSnapshot(dataset, otherIdentity); }),
              "NamedDataset materialization returned the wrong dataset identity.");
    DatasetMaterializationDescription otherCount = description;
    // One more than the three examples written.
    otherCount.numExamples = 4;
    EXPECT_EQ(thrownText([&] { materializeCanonicalSnapshot(dataset, otherCount); }),
              "NamedDataset materialization returned the wrong example count.");
    DatasetMaterializationDescription otherSchema = description;
    // The second dataset goes into its own folder and calls its float field "c" instead of "b".
    // Just its schema is taken over, so the identity and the count still match and cannot be what
    // is refused.
    otherSchema.schema = describeDatasetMaterialization(*writeDense(folder.path() / "e", "c")).schema;
    EXPECT_EQ(thrownText([&] { materializeCanonicalSnapshot(dataset, otherSchema); }),
              "NamedDataset materialization returned the wrong schema.");
}

}  // namespace
