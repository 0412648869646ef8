// See TrainingData.h.
#include "DeepLearning/Api/Data/TrainingData.h"

#include <stdexcept>

namespace Vexa {

namespace {

[[noreturn]] void failTrainingData(const std::string &message) { throw std::runtime_error(message); }

// Zero is the only value refused here; there is no upper limit at this level.
void checkInFlight(uint64_t maxInFlightBatches) {
    if (maxInFlightBatches == 0)
        failTrainingData("TrainingData max_in_flight_batches must be >= 1.");
}

}  // namespace

// Stores everything first and then checks the members, since the arguments have been moved from by
// the time the body runs.
TrainingData::TrainingData(std::shared_ptr<const NamedDataset> datasetPointer, DatasetSplitManifest manifest,
                           BatchPolicy policy, DatasetAccessPolicy access, std::string name)
    : dataset(std::move(datasetPointer)),
      splitManifest(std::move(manifest)),
      batchPolicy(std::move(policy)),
      accessPolicy(access),
      datasetName(std::move(name)) {
    if (!dataset)
        failTrainingData("TrainingData dataset must not be null.");
    if (datasetName.empty())
        failTrainingData("TrainingData dataset_name must not be empty.");
    // Comes after the null check because it dereferences the dataset. Doing it once here lets the
    // session methods use the manifest without validating it again.
    splitManifest.validateAgainst(*dataset);
}

// Returns a map of its own, so the caller's stays untouched. An empty map is expanded to all
// schema fields before validation, which means the defaults pass through the same check against
// the schema and batch size as explicit requirements.
TrainingData::Requirements TrainingData::checkedRequirements(const Requirements &requirements) const {
    Requirements checked =
        requirements.empty() ? VexaImplementation::allFieldRequirementsOrThrow(dataset->getSchema()) : requirements;
    VexaImplementation::validateFieldRequirements(dataset->getSchema(), checked, batchPolicy.getBatchSize());
    return checked;
}

// The common last step of both kinds of session. It validates nothing itself, so callers must pass
// a non-zero in-flight count and requirements that went through checkedRequirements().
std::shared_ptr<BatchSession> TrainingData::open(const DatasetSplitManifest &splits, uint64_t maxInFlightBatches,
                                                 const Requirements &requirements, std::string sessionName) const {
    std::shared_ptr<BatchSession> session =
        dataset->openBatchSession(splits, batchPolicy, accessPolicy, maxInFlightBatches, requirements);
    // A backend may be any NamedDataset implementation, so its result is tested before the name is
    // set on it.
    if (!session)
        failTrainingData("NamedDataset backend returned a null BatchSession.");
    session->setDatasetName(std::move(sessionName));
    return session;
}

std::shared_ptr<BatchSession> TrainingData::openSession(uint64_t maxInFlightBatches,
                                                        const Requirements &requirements) const {
    // Runs before the requirements are examined, so a zero count is reported first even when both
    // arguments are bad.
    checkInFlight(maxInFlightBatches);
    return open(splitManifest, maxInFlightBatches, checkedRequirements(requirements), datasetName);
}

std::shared_ptr<BatchSession> TrainingData::openSession(uint64_t maxInFlightBatches) const {
    // Checked here as well as in the overload, so that a zero count fails before the field map is
    // built from the schema.
    checkInFlight(maxInFlightBatches);
    return openSession(maxInFlightBatches, VexaImplementation::allFieldRequirementsOrThrow(dataset->getSchema()));
}

std::shared_ptr<BatchSession> TrainingData::openValidationSession(const std::string &population,
                                                                  uint64_t maxInFlightBatches,
                                                                  const Requirements &requirements) const {
    checkInFlight(maxInFlightBatches);
    // The returned set is not used; the lookup is made before any requirement is checked or
    // session opened.
    splitManifest.getSharedValidation(population);
    const Requirements checked = checkedRequirements(requirements);
    // Passes a derived manifest to the backend and leaves the stored one as it is, so later
    // openSession() calls keep their default validation. For a dataset named "cars" and population
    // "night" the session is named "cars:validation:night".
    return open(splitManifest.withDefaultValidation(population), maxInFlightBatches, checked,
                datasetName + ":validation:" + population);
}

std::shared_ptr<BatchSession> TrainingData::openValidationSession(const std::string &population,
                                                                  uint64_t maxInFlightBatches) const {
    checkInFlight(maxInFlightBatches);
    return openValidationSession(population, maxInFlightBatches,
                                 VexaImplementation::allFieldRequirementsOrThrow(dataset->getSchema()));
}

// Returns a reference to the set held through the manifest, not a copy, so callers should not keep
// it beyond this object's life.
const ExampleIndexSet &TrainingData::requireNonEmptyPartition(ExampleType exampleType,
                                                              const std::string &callerLabel) const {
    const ExampleIndexSet *set;
    const char *word;
    switch (exampleType) {
        case ExampleType::TRAIN:
            set = &splitManifest.getTrain();
            word = "train";
            break;
        case ExampleType::VALIDATE:
            // VALIDATE means the manifest's default population; other populations are reached
            // through openValidationSession().
            set = &splitManifest.getValidation(splitManifest.getDefaultValidationName());
            word = "validate";
            break;
        case ExampleType::TEST:
            set = &splitManifest.getTest();
            word = "test";
            break;
        default:
            // failTrainingData() does not return, so set and word have values whenever control
            // passes the switch.
            failTrainingData(callerLabel + " requires a concrete dataset partition.");
    }
    if (set->empty())
        failTrainingData(callerLabel + " requires a non-empty " + word + " partition.");
    return *set;
}

}  // namespace Vexa
