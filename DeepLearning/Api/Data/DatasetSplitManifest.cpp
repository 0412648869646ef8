// See DatasetSplitManifest.h. The file: {"format": "vexa.dataset_split_manifest.v2", "dataset_id",
// "num_examples", "default_validation", "partitions": {"train", "validations": {name: set},
// "test": set or {"alias": "default_validation"}}}; a set is an index array or {"ranges": [...]}.
// Version 1 has one population under "validate" and the test alias "validate".
#include "DeepLearning/Api/Data/DatasetSplitManifest.h"

#include "DeepLearning/Api/Data/NamedDataset.h"
#include "Utilities/Common/CheckedJsonInteger.h"
#include "Utilities/Data/Storage/AtomicFileWrite.h"
#include "Utilities/Common/SavedJsonDocument.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <unordered_set>

using nlohmann::json;
using VexaImplementation::checkedJsonIntegerList;
using VexaImplementation::checkedJsonMember;
using VexaImplementation::checkedJsonMemberOr;

namespace Vexa {

namespace {

// Divides the rows of one dataset into a train set, named validation populations and a test set,
// and saves and loads that division. Every constructor, and load() too, ends in the first
// constructor, so sets read from a file meet the same checks as sets given in code. Checked sets
// are held through shared pointers to const, so copies of a manifest share them. A manifest
// without a test set of its own uses the default validation set; explicitTest tells the two cases
// apart for saving, comparing and changing the default.
constexpr const char *kSplitContext = "DatasetSplitManifest";

// load() accepts both formats but save() writes the second, so loading and saving a version 1 file
// converts it.
constexpr const char *FORMAT_V1 = "vexa.dataset_split_manifest.v1";
constexpr const char *FORMAT_V2 = "vexa.dataset_split_manifest.v2";

[[noreturn]] void failDatasetSplitManifest(const std::string &message) { throw std::runtime_error(message); }

// Spelled-out ASCII ranges keep the answer independent of the locale; bytes from 0x80 up are
// refused, and so are spaces and slashes.
bool isNameCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Each set keeps its own form in the file. A range of a thousand rows stays one small object,
// while an explicit list is written index by index.
json setToJson(const ExampleIndexSet &set) {
    if (!set.isRangeBacked())
        return set.materialize();
    // Starting from an explicit array matters for an empty range list: it is written as [], which
    // setFromJson() accepts, whereas a default json value would be null.
    json ranges = json::array();
    for (const ExampleIndexRange &range : set.getRanges())
        ranges.push_back({{"start", range.start}, {"count", range.count}, {"stride", range.stride}});
    return json{{"ranges", std::move(ranges)}};
}

// Takes the parent object and the member name, not the value itself, so that a missing member and
// a malformed one can both be reported by name.
ExampleIndexSet setFromJson(const json &object, const std::string &name) {
    if (!object.is_object() || !object.contains(name))
        failDatasetSplitManifest("DatasetSplitManifest is missing partition '" + name + "'.");
    const json &value = object.at(name);
    if (value.is_array())
        return ExampleIndexSet(checkedJsonIntegerList<uint64_t>(object, name.c_str(), kSplitContext));
    if (value.is_object() && value.contains("ranges") && value.at("ranges").is_array()) {
        std::vector<ExampleIndexRange> ranges;
        for (const json &entry : value.at("ranges")) {
            if (!entry.is_object())
                failDatasetSplitManifest("DatasetSplitManifest partition '" + name +
                                         "' range entries must be objects.");
            const std::string detail = "of a range of partition '" + name + "'";
            // Start and count are required, while an omitted stride reads as 1. A range with start
            // 10 and count 3 is thus read like one that also gives stride 1.
            ranges.push_back({checkedJsonMember<uint64_t>(entry, "start", kSplitContext, detail),
                              checkedJsonMember<uint64_t>(entry, "count", kSplitContext, detail),
                              checkedJsonMemberOr<uint64_t>(entry, "stride", 1, kSplitContext, detail)});
        }
        return ExampleIndexSet(std::move(ranges));
    }
    // An alias object ends up here for a train or validation set; load() handles the alias for the
    // test set alone, before it would call this function.
    failDatasetSplitManifest("DatasetSplitManifest partition '" + name +
                             "' must be an index array or an object containing ranges.");
}

}  // namespace

// The arguments are taken by value and moved into place after checking. The order matters: the
// default name is looked up among the stored populations, so it can be resolved only once they
// have been filled in.
DatasetSplitManifest::DatasetSplitManifest(DatasetId id, uint64_t numExamples, ExampleIndexSet trainSet,
                                           std::map<std::string, ExampleIndexSet> validationSets,
                                           std::string defaultName, std::optional<ExampleIndexSet> testSet)
    : datasetId(std::move(id)), numExamples(numExamples), defaultValidationName(std::move(defaultName)) {
    train = makeIndexSet(std::move(trainSet), numExamples, "train partition");
    if (validationSets.empty())
        failDatasetSplitManifest("DatasetSplitManifest requires at least one validation population.");
    for (auto &[name, set] : validationSets) {
        validateValidationName(name);
        validations.emplace(name, makeIndexSet(std::move(set), numExamples, "validation population '" + name + "'"));
    }
    const auto defaultSet = validations.find(defaultValidationName);
    if (defaultSet == validations.end())
        failDatasetSplitManifest("DatasetSplitManifest default validation population '" + defaultValidationName +
                                 "' does not exist.");
    if (testSet.has_value()) {
        test = makeIndexSet(std::move(*testSet), numExamples, "test partition");
        explicitTest = true;
    } else {
        // Copies the pointer, not the rows, so the test set and the default validation set are the
        // same object.
        test = defaultSet->second;
    }
}

// Takes the identity and the row count from the dataset itself, so a manifest built this way
// matches that dataset from the start.
DatasetSplitManifest::DatasetSplitManifest(const NamedDataset &dataset, ExampleIndexSet trainSet,
                                           std::map<std::string, ExampleIndexSet> validationSets,
                                           std::string defaultName, std::optional<ExampleIndexSet> testSet)
    : DatasetSplitManifest(dataset.getId(), dataset.getNumExamples(), std::move(trainSet), std::move(validationSets),
                           std::move(defaultName), std::move(testSet)) {}

// The single population gets the name "validate", the same name load() gives to the one population
// of a version 1 file.
DatasetSplitManifest::DatasetSplitManifest(const NamedDataset &dataset, ExampleIndexSet trainSet,
                                           ExampleIndexSet validate, std::optional<ExampleIndexSet> testSet)
    : DatasetSplitManifest(dataset, std::move(trainSet), {{"validate", std::move(validate)}}, "validate",
                           std::move(testSet)) {}

// An absent test list stays absent, which makes the test set follow the validation set. An empty
// list that is present is passed on as a test set of its own.
DatasetSplitManifest::DatasetSplitManifest(const NamedDataset &dataset, std::vector<uint64_t> trainList,
                                           std::vector<uint64_t> validateList,
                                           std::optional<std::vector<uint64_t>> testList)
    : DatasetSplitManifest(dataset, ExampleIndexSet(std::move(trainList)), ExampleIndexSet(std::move(validateList)),
                           testList.has_value() ? std::optional<ExampleIndexSet>(ExampleIndexSet(std::move(*testList)))
                                                : std::nullopt) {}

// Turns a set into its shared form after checking it against the row count. The label names the
// set in error messages. Uniqueness is checked within an explicit list; rows are not compared
// between different sets.
DatasetSplitManifest::SharedSet DatasetSplitManifest::makeIndexSet(ExampleIndexSet set, uint64_t numExamples,
                                                                   const std::string &label) {
    const std::string outside = "DatasetSplitManifest " + label + " contains row index outside dataset row count.";
    if (set.isRangeBacked()) {
        // Looking at the last row of each range keeps the cost tied to the number of ranges, not
        // rows. With 100 examples a range may end at row 99, while one ending at 100 is refused.
        for (const ExampleIndexRange &range : set.getRanges())
            if (range.last() >= numExamples)
                failDatasetSplitManifest(outside);
    } else {
        // An explicit list may come in any order, so each index is tested and remembered.
        // Reserving for the full size avoids rehashing while the set grows.
        std::unordered_set<uint64_t> seen;
        seen.reserve(set.size());
        for (uint64_t p = 0; p < set.size(); ++p) {
            const uint64_t index = set.at(p);
            if (index >= numExamples)
                failDatasetSplitManifest(outside);
            if (!seen.insert(index).second)
                failDatasetSplitManifest("DatasetSplitManifest " + label + " contains duplicate row index " +
                                         std::to_string(index) + ".");
        }
    }
    return std::make_shared<const ExampleIndexSet>(std::move(set));
}

// The name "validate" is allowed, as the shorter constructors and version 1 files depend on it.
void DatasetSplitManifest::validateValidationName(const std::string &name) {
    if (name.empty())
        failDatasetSplitManifest("DatasetSplitManifest validation population names must not be empty.");
    if (name == "train" || name == "test")
        failDatasetSplitManifest("DatasetSplitManifest validation population name '" + name + "' is reserved.");
    for (char c : name)
        if (!isNameCharacter(static_cast<unsigned char>(c)))
            failDatasetSplitManifest("DatasetSplitManifest validation population name '" + name +
                                     "' contains unsupported characters.");
}

// Throws std::out_of_range, which is not a std::runtime_error: a handler for the other errors
// raised here does not catch it.
const DatasetSplitManifest::SharedSet &DatasetSplitManifest::getSharedValidation(const std::string &name) const {
    const auto found = validations.find(name);
    if (found == validations.end())
        throw std::out_of_range("DatasetSplitManifest has no validation population named '" + name + "'.");
    return found->second;
}

std::vector<std::string> DatasetSplitManifest::getValidationNames() const {
    std::vector<std::string> names;
    for (const auto &entry : validations)
        names.push_back(entry.first);
    return names;
}

// Returns a changed copy and leaves this manifest as it was. The name is resolved first, so an
// unknown one throws before anything is copied.
DatasetSplitManifest DatasetSplitManifest::withDefaultValidation(const std::string &name) const {
    const SharedSet &set = getSharedValidation(name);
    DatasetSplitManifest copy = *this;
    copy.defaultValidationName = name;
    // A test set that follows the default must move with it: with populations "a" and "b",
    // switching from "a" to "b" makes "b" the test set too. An explicit test set stays.
    if (!explicitTest)
        copy.test = set;
    return copy;
}

// The row count is checked as well as the identity, because the indices were only proved to lie
// below numExamples. Against a dataset of another size that proof would say nothing.
void DatasetSplitManifest::validateAgainst(const NamedDataset &dataset) const {
    if (!(datasetId == dataset.getId()))
        failDatasetSplitManifest("DatasetSplitManifest belongs to a different dataset identity.");
    if (numExamples != dataset.getNumExamples())
        failDatasetSplitManifest("DatasetSplitManifest dataset row count does not match the opened dataset.");
}

// Sets are compared by content, not by pointer. explicitTest counts too: a test set that merely
// equals the default validation set differs from one that follows it, since the two behave
// differently when the default changes.
bool DatasetSplitManifest::operator==(const DatasetSplitManifest &other) const {
    if (!(datasetId == other.datasetId) || numExamples != other.numExamples || !(*train == *other.train) ||
        defaultValidationName != other.defaultValidationName || explicitTest != other.explicitTest ||
        !(*test == *other.test) || validations.size() != other.validations.size())
        return false;
    // The sizes are already known to be equal, so finding each name of this manifest in the other
    // one is enough; no search in the other direction is needed.
    for (const auto &[name, set] : validations) {
        const auto found = other.validations.find(name);
        if (found == other.validations.end() || !(*set == *found->second))
            return false;
    }
    return true;
}

void DatasetSplitManifest::save(const std::filesystem::path &path) const {
    json validationsJson = json::object();
    for (const auto &[name, set] : validations)
        validationsJson[name] = setToJson(*set);
    // A test set that follows the default is written as an alias, not as a copy of its rows.
    // Written out, it would load as an explicit set and stop following the default.
    json document = {{"format", FORMAT_V2},
                     {"dataset_id", datasetId.toString()},
                     {"num_examples", numExamples},
                     {"default_validation", defaultValidationName},
                     {"partitions",
                      {{"train", setToJson(*train)},
                       {"validations", std::move(validationsJson)},
                       {"test", explicitTest ? setToJson(*test) : json{{"alias", "default_validation"}}}}}};
    // The whole text is built before the write begins, so an error while forming the document
    // leaves the file at this path untouched.
    VexaImplementation::writeFileAtomically(path, document.dump(2) + "\n",
                                            "DatasetSplitManifest failed to open for writing: " + path.string(),
                                            "DatasetSplitManifest failed while writing: " + path.string());
}

// Reads either format into the same local values and hands them to the main constructor. Rows are
// checked there against the file's own row count; whether they suit an opened dataset is for
// validateAgainst() to decide.
DatasetSplitManifest DatasetSplitManifest::load(const std::filesystem::path &path) {
    std::ifstream input(path, std::ios::binary);
    if (!input.is_open())
        failDatasetSplitManifest("DatasetSplitManifest failed to open: " + path.string());
    const json document = VexaImplementation::parseSavedJson("DatasetSplitManifest " + path.string(), input);
    // Reaching the end of the input is normal after parsing; a stream that is bad without having
    // reached it means that reading failed.
    if (!input.good() && !input.eof())
        failDatasetSplitManifest("DatasetSplitManifest failed while reading: " + path.string());
    // A missing format yields an empty string and is refused below like any unknown one.
    const std::string format = document.value("format", std::string());
    const bool version1 = format == FORMAT_V1;
    if (!version1 && format != FORMAT_V2)
        failDatasetSplitManifest("DatasetSplitManifest has an unsupported format.");
    // The DatasetId constructor refuses an identity that is not canonical, for instance one in
    // upper case.
    DatasetId id(document.at("dataset_id").get<std::string>());
    const uint64_t numExamples = checkedJsonMember<uint64_t>(document, "num_examples", kSplitContext);
    const json &partitions = document.at("partitions");
    ExampleIndexSet train = setFromJson(partitions, "train");

    std::map<std::string, ExampleIndexSet> validations;
    std::string defaultName;
    // Version 1 has no names, so its one population becomes "validate" and also the default;
    // everything after this branch is common to both versions.
    if (version1) {
        validations.emplace("validate", setFromJson(partitions, "validate"));
        defaultName = "validate";
    } else {
        defaultName = document.at("default_validation").get<std::string>();
        if (!partitions.is_object() || !partitions.contains("validations") || !partitions.at("validations").is_object())
            failDatasetSplitManifest("DatasetSplitManifest is missing named validation populations.");
        // Each value is wrapped in an object of one member because setFromJson() reads by parent
        // and name. The names themselves are checked later, in the constructor.
        for (const auto &[name, value] : partitions.at("validations").items())
            validations.emplace(name, setFromJson(json{{name, value}}, name));
    }

    // An absent test entry is an error, not a silent alias: the file must say which of the two it
    // means.
    if (!partitions.is_object() || !partitions.contains("test"))
        failDatasetSplitManifest("DatasetSplitManifest is missing test partition metadata.");
    const json &testValue = partitions.at("test");
    std::optional<ExampleIndexSet> test;
    // A valid alias leaves the optional empty, and the constructor then shares the default
    // validation set. Each version accepts its own word only, so "validate" is refused in a
    // version 2 file.
    if (testValue.is_object() && testValue.contains("alias")) {
        const json &alias = testValue.at("alias");
        if (!alias.is_string() || alias.get<std::string>() != (version1 ? "validate" : "default_validation"))
            failDatasetSplitManifest("DatasetSplitManifest test alias is invalid.");
    } else {
        test = setFromJson(partitions, "test");
    }
    return DatasetSplitManifest(std::move(id), numExamples, std::move(train), std::move(validations),
                                std::move(defaultName), std::move(test));
}

}  // namespace Vexa
