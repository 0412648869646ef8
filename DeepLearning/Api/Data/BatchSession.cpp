// See BatchSession.h.
#include "DeepLearning/Api/Data/BatchSession.h"

#include <stdexcept>

namespace Vexa {

// Supplies the session defaults and the lease protocol around the virtual acquireBatch and
// recycleBatch. A caller picks the tail mode, then leaseBatch acquires a batch and wraps it with a
// shared pointer to the session, so the session outlives its leases. Ending a lease moves the
// batch back through recycleBatch.
const std::map<uint64_t, DatasetFieldMaterializationRequirement> &BatchSession::getDatasetFieldMaterializationRequirements()
    const {
    // Static because the function returns a reference, which must outlive the call.
    static const std::map<uint64_t, DatasetFieldMaterializationRequirement> none;
    return none;
}

std::optional<VexaImplementation::TensorPlacement> BatchSession::getBatchTensorPlacement(const std::string &) const {
    return std::nullopt;
}

BatchFieldSourceDescription BatchSession::getBatchFieldSourceDescription(const std::string &fieldName) const {
    // Calls the virtual placement getter, so a session overriding only that one still gets its
    // placement reported here.
    return BatchFieldSourceDescription{0, getBatchTensorPlacement(fieldName)};
}

void BatchSession::setBatchTailModeForRuntimeImpl(VexaImplementation::BatchTailMode mode) {
    if (mode != VexaImplementation::BatchTailMode::EXACT_PARTIAL)
        throw std::runtime_error("BatchSession backend does not implement legacy wrapped-tail batching.");
}

BatchLease BatchSession::leaseBatch(ExampleType exampleType, uint64_t &batchNum) {
    // Yields null when no shared_ptr owns the session.
    std::shared_ptr<BatchSession> self = weak_from_this().lock();
    if (self == nullptr)
        throw std::runtime_error("BatchSession must be owned by std::shared_ptr before acquiring a BatchLease.");
    // Set before acquiring, so the tail mode is fixed even if acquireBatch throws.
    batchLeased = true;
    Batch batch = acquireBatch(exampleType, batchNum);
    return BatchLease(std::move(self), exampleType, std::move(batch));
}

void BatchSession::setBatchTailModeForRuntime(VexaImplementation::BatchTailMode mode) {
    // Requesting the current mode again is accepted even after leasing.
    if (mode == tailMode)
        return;
    if (batchLeased)
        throw std::logic_error("Batch tail mode must be selected before the first batch is leased.");
    // Runs before the assignment so that a refusal by throwing leaves tailMode as it was.
    setBatchTailModeForRuntimeImpl(mode);
    tailMode = mode;
}

BatchLease::BatchLease(std::shared_ptr<BatchSession> owner, ExampleType type, Batch leased)
    : session(std::move(owner)), exampleType(type), batch(std::move(leased)) {
    // The batch has already been moved in, so on this throw its destructor releases its owners.
    if (session == nullptr)
        throw std::runtime_error("BatchLease requires a BatchSession.");
}

BatchLease::BatchLease(BatchLease &&other) noexcept
    : session(std::move(other.session)), exampleType(other.exampleType), batch(std::move(other.batch)) {
    other.session = nullptr;
}

BatchLease &BatchLease::operator=(BatchLease &&other) noexcept {
    if (this != &other) {
        // Gives the currently held batch back to its own session before either member is replaced.
        reset();
        session = std::move(other.session);
        other.session = nullptr;
        exampleType = other.exampleType;
        batch = std::move(other.batch);
    }
    return *this;
}

BatchLease::~BatchLease() { reset(); }

const Batch &BatchLease::get() const {
    if (session == nullptr)
        throw std::runtime_error("BatchLease is empty.");
    return batch;
}

void BatchLease::reset() {
    if (session == nullptr)
        return;
    // The lease is emptied before the call, making a repeated reset do nothing, while the local
    // pointer keeps the session alive through recycleBatch. If it was the last one, the session is
    // destroyed on return.
    std::shared_ptr<BatchSession> owner = std::move(session);
    session = nullptr;
    try {
        owner->recycleBatch(exampleType, std::move(batch));
    } catch (...) {
    }
}

void BatchLease::releaseSourceResourcesExcept(const std::set<std::string> &keep) {
    if (session == nullptr)
        throw std::runtime_error("BatchLease is empty.");
    batch.releaseSourceResourcesExcept(keep);
}

}  // namespace Vexa
