/*
 * Checks how a split manifest divides the rows of a dataset into train, validation and test sets,
 * both in memory and as a JSON file. A fake dataset supplies the id and row count that the index
 * sets are checked against. For loading, one builder makes a valid document in either format
 * version, a helper passes it through a real file, and the malformed cases each alter one part of
 * it. Apart from one check on the exception type, failures are compared by full message text, so
 * rewording an error breaks a test here.
 */
#include "DeepLearning/Api/Data/DatasetSplitManifest.h"
#include "DeepLearning/Api/Data/NamedDataset.h"

#include "DataTestFolder.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace Vexa;
using namespace VexaTest;
using nlohmann::json;

namespace {

// The two ids differ in their last four digits alone, so both are well-formed and a mismatch can
// come only from comparing them.
const DatasetId ID("0123abcd-0000-4000-8000-00000000beef");
const DatasetId OTHER_ID("0123abcd-0000-4000-8000-00000000cafe");

// Lets each test choose the id and row count freely, which is how a mismatch between a manifest
// and its dataset is produced. The one-field schema is there to satisfy the interface; no test
// here reads it.
class FakeDataset : public NamedDataset {
   public:
    FakeDataset(DatasetId id, uint64_t rows)
        : id(std::move(id)), rows(rows), schema({{0, "x", VexaImplementation::DataType::FP32, {1}, DatasetFieldKind::DENSE}}) {}
    const DatasetId &getId() const override { return id; }
    uint64_t getNumExamples() const override { return rows; }
    const DatasetSchema &getSchema() const override { return schema; }
    const DatasetField &getField(std::string_view name) const override { return schema.getField(name); }
    // No test in this file opens a session, so a null result is enough. A test that did would have
    // to replace this.
    std::shared_ptr<BatchSession> openBatchSession(const DatasetSplitManifest &, const BatchPolicy &,
                                                   const DatasetAccessPolicy &, uint64_t,
                                                   const std::map<uint64_t, DatasetFieldMaterializationRequirement> &) const override {
        return nullptr;
    }

   private:
    DatasetId id;
    uint64_t rows;
    DatasetSchema schema;
};

// Builds one document that is valid in both formats. Version 1 reads the "validate" array, version
// 2 reads "validations" and "default_validation", and the parts meant for the other version are
// ignored. The test alias is the one entry whose value must differ, so it is picked by the last
// character of the format: '1' gives "validate", anything else gives "default_validation".
json splitDocument(const char *format) {
    return {{"format", format},
            {"dataset_id", ID.toString()},
            {"num_examples", 10},
            {"default_validation", "holdout"},
            {"partitions",
             {{"train", {{"ranges", {{{"start", 0}, {"count", 6}}}}}},
              {"validate", {6, 7}},
              {"validations", {{"holdout", {6, 7}}, {"late", {{"ranges", json::array()}}}}},
              {"test", {{"alias", std::string(format).back() == '1' ? "validate" : "default_validation"}}}}}};
}

// Goes through a file because load() takes a path. The folder is a local, so it outlives the load,
// and parse errors leave this function as exceptions for thrownText to catch.
DatasetSplitManifest loadDocument(const json &document) {
    TemporaryFolder folder;
    writeWholeFile(folder.path() / "split.json", document.dump());
    return DatasetSplitManifest::load(folder.path() / "split.json");
}

}  // namespace

// The dataset has 10 rows, so valid indices run from 0 to 9. Each refused call breaks a single
// rule, which ties its message to that rule.
TEST(DatasetSplitManifest, ConstructionChecks) {
    const FakeDataset dataset(ID, 10);
    // The constructor that takes plain index lists names its single validation population
    // "validate".
    const DatasetSplitManifest manifest(dataset, {0, 1, 2}, {3, 4}, std::nullopt);
    EXPECT_EQ(manifest.getDefaultValidationName(), "validate");
    EXPECT_FALSE(manifest.hasExplicitTest());
    EXPECT_EQ(manifest.getSharedTest(), manifest.getSharedValidation("validate")) << "the test set is the default population";
    EXPECT_NO_THROW(DatasetSplitManifest(dataset, {0, 1}, {1, 2}, std::nullopt)) << "partitions may overlap";
    // The repeated 3 is not next to its twin, so the duplicate check cannot rely on comparing
    // neighbours in the order given.
    EXPECT_EQ(thrownText([&] { DatasetSplitManifest(dataset, {3, 1, 3}, {0}, std::nullopt); }),
              "DatasetSplitManifest train partition contains duplicate row index 3.");
    // Index 10 is the first one past the end of a 10-row dataset, which pins the bound as
    // exclusive.
    EXPECT_EQ(thrownText([&] { DatasetSplitManifest(dataset, {10}, {0}, std::nullopt); }),
              "DatasetSplitManifest train partition contains row index outside dataset row count.");
    // contiguous takes a start and a count: start 5 with 6 rows covers 5 to 10, and the last of
    // them is outside the dataset.
    EXPECT_EQ(thrownText([&] {
                  DatasetSplitManifest(dataset, ExampleIndexSet::contiguous(0, 2), {{"a", ExampleIndexSet::contiguous(5, 6)}},
                                       "a", std::nullopt);
              }),
              "DatasetSplitManifest validation population 'a' contains row index outside dataset row count.");
    EXPECT_EQ(thrownText([&] { DatasetSplitManifest(dataset, ExampleIndexSet::contiguous(0, 2), {}, "a", std::nullopt); }),
              "DatasetSplitManifest requires at least one validation population.");
    EXPECT_EQ(thrownText([&] {
                  DatasetSplitManifest(dataset, ExampleIndexSet::contiguous(0, 2), {{"a", ExampleIndexSet::contiguous(0, 1)}},
                                       "b", std::nullopt);
              }),
              "DatasetSplitManifest default validation population 'b' does not exist.");
    // Between them these names cover letters in both cases, a digit, a dash, a dot and an
    // underscore.
    for (const std::string name : {"validate", "A-1.b_c"})
        EXPECT_NO_THROW(DatasetSplitManifest::validateValidationName(name));
    EXPECT_EQ(thrownText([] { DatasetSplitManifest::validateValidationName("train"); }),
              "DatasetSplitManifest validation population name 'train' is reserved.");
    EXPECT_EQ(thrownText([] { DatasetSplitManifest::validateValidationName(""); }),
              "DatasetSplitManifest validation population names must not be empty.");
    // A space is refused, and so is the two-byte UTF-8 form of an accented letter, so names stay
    // within ASCII.
    for (const std::string name : {"a b", "caf\xc3\xa9"})
        EXPECT_EQ(thrownText([&] { DatasetSplitManifest::validateValidationName(name); }),
                  "DatasetSplitManifest validation population name '" + name + "' contains unsupported characters.");

    // Both the id and the row count differ here, yet the identity message is expected. The id must
    // therefore be compared first; the next check keeps the id equal to reach the row count.
    EXPECT_EQ(thrownText([&] { manifest.validateAgainst(FakeDataset(OTHER_ID, 11)); }),
              "DatasetSplitManifest belongs to a different dataset identity.");
    EXPECT_EQ(thrownText([&] { manifest.validateAgainst(FakeDataset(ID, 11)); }),
              "DatasetSplitManifest dataset row count does not match the opened dataset.");
    EXPECT_THROW(manifest.getSharedValidation("nope"), std::out_of_range);
}

// Compares manifests after a trip through a file, then loads hand-built documents in both format
// versions.
TEST(DatasetSplitManifest, SaveAndLoadBothVersions) {
    TemporaryFolder folder;
    const FakeDataset dataset(ID, 10);
    // "late" is empty on purpose: an empty validation population is allowed and has to survive
    // saving and loading.
    const DatasetSplitManifest implicitTest(dataset, ExampleIndexSet::contiguous(0, 6),
                                            {{"holdout", ExampleIndexSet(std::vector<uint64_t>{6, 7})},
                                             {"late", ExampleIndexSet::contiguous(0, 0)}},
                                            "holdout", std::nullopt);
    const auto path = folder.path() / "split.json";
    implicitTest.save(path);
    const std::string text = readWholeFile(path);
    // Without an explicit test set the file stores an alias in place of the indices, so the link
    // to the default population is kept after loading.
    EXPECT_EQ(json::parse(text)["partitions"]["test"], json({{"alias", "default_validation"}}));
    // Six rows in sequence are saved as one range, with the stride written out even though it is
    // 1.
    EXPECT_EQ(json::parse(text)["partitions"]["train"], json({{"ranges", {{{"count", 6}, {"start", 0}, {"stride", 1}}}}}));
    EXPECT_EQ(text.back(), '\n');
    const DatasetSplitManifest reloaded = DatasetSplitManifest::load(path);
    EXPECT_TRUE(reloaded == implicitTest);
    EXPECT_TRUE(reloaded.getTest() == reloaded.getValidation("holdout"));
    reloaded.save(path);
    EXPECT_EQ(readWholeFile(path), text) << "loading and saving again gives the same bytes";

    const DatasetSplitManifest explicitTest(dataset, ExampleIndexSet::contiguous(0, 6),
                                            {{"holdout", ExampleIndexSet(std::vector<uint64_t>{6, 7})}}, "holdout",
                                            ExampleIndexSet(std::vector<uint64_t>{8, 9}));
    explicitTest.save(path);
    EXPECT_TRUE(DatasetSplitManifest::load(path) == explicitTest);
    EXPECT_FALSE(DatasetSplitManifest::load(path) == implicitTest);
    const DatasetSplitManifest switched = explicitTest.withDefaultValidation("holdout");
    EXPECT_TRUE(switched.getTest() == ExampleIndexSet(std::vector<uint64_t>{8, 9})) << "an explicit test partition stays";

    // The document also holds "default_validation" and named populations, but version 1 ignores
    // them and yields the single population "validate".
    const DatasetSplitManifest version1 = loadDocument(splitDocument("vexa.dataset_split_manifest.v1"));
    EXPECT_EQ(version1.getDefaultValidationName(), "validate");
    EXPECT_EQ(version1.getValidationNames(), std::vector<std::string>{"validate"});
    const DatasetSplitManifest version2 = loadDocument(splitDocument("vexa.dataset_split_manifest.v2"));
    EXPECT_EQ(version2.getValidationNames(), (std::vector<std::string>{"holdout", "late"}));
    EXPECT_TRUE(version2.getTrain() == ExampleIndexSet::contiguous(0, 6)) << "a range without stride has stride 1";
    // The test set is an alias, so it follows the new default. "late" has no rows, and the test
    // set becomes empty with it.
    const DatasetSplitManifest late = version2.withDefaultValidation("late");
    EXPECT_TRUE(late.getTest().empty());
}

// Each case must fail with its own message, which also fixes how far parsing gets before it stops.
TEST(DatasetSplitManifest, MalformedFiles) {
    // Starts from a fresh valid document on every call, so changes don't add up from case to case
    // and the expected message can be traced to the one edit.
    auto changed = [](const char *format, std::function<void(json &)> change) {
        json document = splitDocument(format);
        change(document);
        return document;
    };
    const char *v2 = "vexa.dataset_split_manifest.v2";
    // The number cases cover the ways a JSON number can miss an unsigned 64-bit field: negative
    // (-1), fractional (1.5 and 2.5) and too large (1e30). Such values must be refused, not
    // rounded or wrapped. The alias "validate" is valid in version 1 but not in version 2, and a
    // range with count 0 is an error although an empty list of ranges is accepted.
    const std::vector<std::pair<json, std::string>> cases = {
        {changed(v2, [](json &d) { d["format"] = "vexa.dataset_split_manifest.v3"; }),
         "DatasetSplitManifest has an unsupported format."},
        {changed(v2, [](json &d) { d["partitions"]["test"]["alias"] = "validate"; }), "DatasetSplitManifest test alias is invalid."},
        {changed(v2, [](json &d) { d["partitions"]["validations"] = json::object(); }),
         "DatasetSplitManifest requires at least one validation population."},
        {changed(v2, [](json &d) { d["partitions"].erase("validations"); }),
         "DatasetSplitManifest is missing named validation populations."},
        {changed(v2, [](json &d) { d["partitions"].erase("test"); }), "DatasetSplitManifest is missing test partition metadata."},
        {changed(v2, [](json &d) { d["partitions"].erase("train"); }), "DatasetSplitManifest is missing partition 'train'."},
        {changed(v2, [](json &d) { d["partitions"]["validations"]["holdout"] = 3; }),
         "DatasetSplitManifest partition 'holdout' must be an index array or an object containing ranges."},
        {changed(v2, [](json &d) { d["partitions"]["train"]["ranges"] = {1}; }),
         "DatasetSplitManifest partition 'train' range entries must be objects."},
        {changed(v2, [](json &d) { d["partitions"]["train"]["ranges"] = {{{"start", 0}, {"count", 0}}}; }),
         "ExampleIndexSet ranges must have count >= 1."},
        {changed(v2, [](json &d) { d["dataset_id"] = "not-an-id"; }), "DatasetId must be a canonical lower-case UUID string."},
        {changed(v2, [](json &d) { d["num_examples"] = -1; }),
         "DatasetSplitManifest field 'num_examples' must be an unsigned integer of at most 64 bits, got -1."},
        {changed(v2, [](json &d) { d["partitions"]["train"]["ranges"] = {{{"start", 1.5}, {"count", 2}}}; }),
         "DatasetSplitManifest field 'start' of a range of partition 'train' must be an unsigned integer of at most 64 "
         "bits, got 1.5."},
        {changed(v2, [](json &d) { d["partitions"]["train"]["ranges"] = {{{"start", 0}, {"count", 2}, {"stride", 1e30}}}; }),
         "DatasetSplitManifest field 'stride' of a range of partition 'train' must be an unsigned integer of at most 64 "
         "bits, got 1e+30."},
        {changed(v2, [](json &d) { d["partitions"]["train"] = {0, 2.5}; }),
         "DatasetSplitManifest field 'train' must be an unsigned integer of at most 64 bits, got 2.5."},
        {changed("vexa.dataset_split_manifest.v1", [](json &d) { d["partitions"].erase("validate"); }),
         "DatasetSplitManifest is missing partition 'validate'."},
    };
    // The document is built before thrownText runs, so an exception can come only from writing or
    // loading it.
    for (const auto &[document, message] : cases)
        EXPECT_EQ(thrownText([&] { loadDocument(document); }), message);
    TemporaryFolder folder;
    // The folder exists but the file does not, and the message has to carry the full path.
    EXPECT_EQ(thrownText([&] { DatasetSplitManifest::load(folder.path() / "missing.json"); }),
              "DatasetSplitManifest failed to open: " + (folder.path() / "missing.json").string());
}
