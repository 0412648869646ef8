// See IndexedNamedBatchSession.h.
#include "DeepLearning/Implementation/Data/Sessions/IndexedNamedBatchSession.h"
#include "DeepLearning/Implementation/Data/Sessions/SessionFieldRequirements.h"

#include "DeepLearning/Implementation/Data/Sessions/BatchReleaseReaper.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Serves batches in host buffers from an on-disk dataset, with one assembler per non-empty split.
// acquireBatch takes filled buffers from the assembler and attaches a callback that returns them
// through enqueueReturnedBuffers. Buffers with outstanding events go first to the recycler thread,
// which waits for them, while the others return to the assembler directly. A failure during a
// return is stored and rethrown by later calls. AssemblerCall counts the callers inside, so that
// cancel() can stop the recycler, close the queues, wait for the count to reach zero and only then
// destroy the assemblers.
void check(bool condition, const char *text, const char *function) {
    if (!condition)
        VexaError::throwFailedCheck(text, "DeepLearning/Implementation/Data/Sessions/IndexedNamedBatchSession", __LINE__,
                                    function);
}

[[noreturn]] void failIndexedNamedBatchSession(const std::string &message) { throw std::runtime_error(message); }

// Each event has its own try block, so one failure does not cut short the wait for the events
// after it.
void synchronizeIgnoringErrors(std::vector<Event> &events) {
    for (Event &event : events) {
        try {
            event.synchronize();
        } catch (...) {
        }
    }
}

// Waits for the events and drops the buffers on the reaper thread, never on the releasing one.
void reapReturnedBuffers(std::vector<Event> events, std::shared_ptr<IndexedNamedBatchSession::DenseBuffers> tensors,
                         std::shared_ptr<IndexedNamedBatchSession::RaggedBuffers> ragged) {
    runOnBatchReleaseReaper([events = std::move(events), tensors = std::move(tensors), ragged = std::move(ragged)]() mutable {
        synchronizeIgnoringErrors(events);
        tensors.reset();
        ragged.reset();
    });
}

}  // namespace

// Must be constructed before the caller tests cancelled. cancel() sets the flag before it reads
// the counter under this mutex, so either it sees the call and waits, or the call sees the flag.
IndexedNamedBatchSession::AssemblerCall::AssemblerCall(IndexedNamedBatchSession &owner) : session(owner) {
    std::lock_guard<std::mutex> lock(session.callsMutex);
    ++session.callsInside;
}

IndexedNamedBatchSession::AssemblerCall::~AssemblerCall() {
    std::lock_guard<std::mutex> lock(session.callsMutex);
    // Only the last caller to leave wakes cancel(), which waits for the count to be zero.
    if (--session.callsInside == 0)
        session.callsLeft.notify_all();
}

// Validates its arguments, then builds the assemblers and starts the recycler. The order matters:
// the row count must be known before the assemblers are built, as their indices are checked
// against it.
IndexedNamedBatchSession::IndexedNamedBatchSession(std::shared_ptr<const Vexa::FileDataset> fileDataset,
                                                   Vexa::DatasetSplitManifest splitManifest, Vexa::BatchPolicy policy,
                                                   uint64_t queueDepth, Requirements fieldRequirements)
    : Vexa::BatchSession(policy.getBatchSize()),
      dataset(std::move(fileDataset)),
      splits(std::move(splitManifest)),
      requirements(std::move(fieldRequirements)),
      batchQueueDepth(queueDepth),
      randomizeTrain(policy.getRandomizeTrain()),
      randomSeed(policy.getRandomSeed()) {
    if (dataset == nullptr)
        failIndexedNamedBatchSession("IndexedNamedBatchSession dataset must not be null.");
    if (batchQueueDepth == 0)
        failIndexedNamedBatchSession("IndexedNamedBatchSession batch_queue_depth must be >= 1.");
    splits.validateAgainst(*dataset);
    checkSessionFieldRequirements(requirements, dataset->getSchema(), policy.getBatchSize(), "IndexedNamedBatchSession");
    const auto &reader = FileDatasetRuntimeAccess::reader(*dataset);
    if (reader == nullptr)
        failIndexedNamedBatchSession("IndexedNamedBatchSession requires a dataset opened from its directory.");
    numDatasetExamples = reader->getNumExamples();
    rebuildAssemblers(false);
    // The thread starts last, when the members it uses are set. An exception thrown earlier in the
    // constructor therefore leaves no running thread behind.
    recyclerThread = SmallStackThread([this] { recyclerMain(); });
}

// After an explicit cancel() this call returns at once; otherwise it joins the recycler and
// destroys the assemblers while the other members still exist.
IndexedNamedBatchSession::~IndexedNamedBatchSession() { cancel(); }

// Gives the slot of a split in readAheadBudgets: 0 for train, 1 for validate, 2 for test.
size_t IndexedNamedBatchSession::splitOrdinal(ExampleType exampleType) {
    switch (exampleType) {
        case ExampleType::TRAIN:
            return 0;
        case ExampleType::VALIDATE:
            return 1;
        case ExampleType::TEST:
            return 2;
    }
    failIndexedNamedBatchSession("Unsupported ExampleType");
}

// Returns a reference to the owning pointer, which is null for an empty split and after cancel(),
// so callers have to test it before use.
std::unique_ptr<IndexedBatchAssembler> &IndexedNamedBatchSession::assemblerFor(ExampleType exampleType) {
    switch (exampleType) {
        case ExampleType::TRAIN:
            return trainAssembler;
        case ExampleType::VALIDATE:
            return validateAssembler;
        case ExampleType::TEST:
            return testAssembler;
    }
    failIndexedNamedBatchSession("Unsupported ExampleType");
}

const Vexa::ExampleIndexSet &IndexedNamedBatchSession::getSplitIndices(ExampleType exampleType) const {
    switch (exampleType) {
        case ExampleType::TRAIN:
            return splits.getTrain();
        case ExampleType::VALIDATE:
            // A manifest can hold several named validation sets; this session serves the default
            // one.
            return splits.getValidation(splits.getDefaultValidationName());
        case ExampleType::TEST:
            return splits.getTest();
    }
    failIndexedNamedBatchSession("Unsupported ExampleType");
}

const DatasetLayout &IndexedNamedBatchSession::getLayout() const {
    return FileDatasetRuntimeAccess::reader(*dataset)->getLayout();
}

// Row numbers start at zero: with 100 rows, 99 is accepted and 100 is rejected.
void IndexedNamedBatchSession::validateIndex(uint64_t rowIndex, const char *splitName) const {
    if (rowIndex >= numDatasetExamples)
        failIndexedNamedBatchSession(std::string("IndexedNamedBatchSession ") + splitName +
                                     "_indices contains row index outside dataset row count.");
}

void IndexedNamedBatchSession::validateIndices(const Vexa::ExampleIndexSet &indices, const char *splitName) const {
    // For ranges, checking the last row of each one covers the rows before it, so a large split is
    // not walked index by index.
    if (indices.isRangeBacked()) {
        for (const Vexa::ExampleIndexRange &range : indices.getRanges())
            validateIndex(range.last(), splitName);
    } else {
        for (uint64_t p = 0; p < indices.size(); ++p)
            validateIndex(indices.at(p), splitName);
    }
}

// Destroys the three assemblers before building new ones, so old and new never exist side by side.
// Callers must make sure that nobody is using them.
void IndexedNamedBatchSession::rebuildAssemblers(bool legacyWrappedTail) {
    trainAssembler.reset();
    validateAssembler.reset();
    testAssembler.reset();
    trainAssembler = createAssembler(splits.getSharedTrain(), "train", randomizeTrain, randomSeed, legacyWrappedTail);
    std::shared_ptr<const Vexa::ExampleIndexSet> validation;
    const std::vector<std::string> names = splits.getValidationNames();
    // The default validation set is optional. When its name is absent the pointer stays null, and
    // createAssembler turns that into an empty split.
    if (std::find(names.begin(), names.end(), splits.getDefaultValidationName()) != names.end())
        validation = splits.getSharedValidation(splits.getDefaultValidationName());
    validateAssembler = createAssembler(validation, "validate", false, std::nullopt, legacyWrappedTail);
    testAssembler = createAssembler(splits.getSharedTest(), "test", false, std::nullopt, legacyWrappedTail);
    // New assemblers know nothing of limits set earlier, so the stored budgets are applied again.
    // UINT64_MAX marks a split without a limit.
    for (const ExampleType exampleType : {ExampleType::TRAIN, ExampleType::VALIDATE, ExampleType::TEST})
        if (const auto &assembler = assemblerFor(exampleType);
            assembler != nullptr && readAheadBudgets[splitOrdinal(exampleType)] != UINT64_MAX)
            assembler->limitReadAhead(readAheadBudgets[splitOrdinal(exampleType)]);
}

void IndexedNamedBatchSession::setReadAheadBudgetForRuntime(ExampleType exampleType, uint64_t batches) {
    AssemblerCall call(*this);
    // The budget is stored even if the split has no assembler now, so that a later rebuild can
    // apply it.
    readAheadBudgets[splitOrdinal(exampleType)] = batches;
    if (const auto &assembler = assemblerFor(exampleType))
        assembler->limitReadAhead(batches);
}

// Returns null for a missing or empty split, which the rest of the class reads as having no
// batches. Otherwise it checks the indices and passes on the ragged descriptors.
std::unique_ptr<IndexedBatchAssembler> IndexedNamedBatchSession::createAssembler(
    std::shared_ptr<const Vexa::ExampleIndexSet> indices, const char *splitName, bool randomize,
    std::optional<uint64_t> seed, bool legacyWrappedTail) const {
    if (indices == nullptr || indices->empty())
        return nullptr;
    validateIndices(*indices, splitName);
    std::map<std::string, RaggedTensorDescriptor> ragged;
    for (const auto &[id, requirement] : requirements) {
        if (!requirement.raggedDescriptor.has_value())
            continue;
        const Vexa::DatasetField &field = dataset->getSchema().getField(id);
        check(field.kind == Vexa::DatasetFieldKind::RAGGED, "field.kind == Vexa::DatasetFieldKind::RAGGED",
              "createAssembler");
        // Requirements are keyed by field id but the assembler looks ragged fields up by name, so
        // the key is translated through the schema.
        ragged.emplace(field.name, *requirement.raggedDescriptor);
    }
    const auto &reader = FileDatasetRuntimeAccess::reader(*dataset);
    return std::make_unique<IndexedBatchAssembler>(reader, reader->getLayout(), std::move(indices), splitName,
                                                   getBatchSize(), batchQueueDepth, randomize, seed, legacyWrappedTail,
                                                   std::move(ragged));
}

uint64_t IndexedNamedBatchSession::getNumBatchesPerEpoch(ExampleType exampleType) {
    AssemblerCall call(*this);
    const auto &assembler = assemblerFor(exampleType);
    // The flag is tested before the pointer, because after cancellation another thread may be
    // resetting the assembler. A cancelled session and an empty split both report 0.
    return cancelled || assembler == nullptr ? 0 : assembler->getNumBatchesPerEpoch();
}

uint64_t IndexedNamedBatchSession::getNumExamples(ExampleType exampleType) {
    AssemblerCall call(*this);
    const auto &assembler = assemblerFor(exampleType);
    return cancelled || assembler == nullptr ? 0 : assembler->getNumExamples();
}

uint64_t IndexedNamedBatchSession::getNextBatchNum(ExampleType exampleType) {
    AssemblerCall call(*this);
    const auto &assembler = assemblerFor(exampleType);
    return cancelled || assembler == nullptr ? 0 : assembler->getNextBatchNum();
}

// Blocks in the assembler until a batch is ready, then wraps its buffers in a Batch whose owner
// callback brings them back. Throws if the session is cancelled, the recycler has failed or the
// split is empty.
Batch IndexedNamedBatchSession::acquireBatch(ExampleType exampleType, uint64_t &batchNum) {
    AssemblerCall call(*this);
    if (cancelled)
        failIndexedNamedBatchSession("IndexedNamedBatchSession has been cancelled.");
    // Failures on the recycler thread have no caller of their own, so they surface here.
    throwIfRecyclerFailed();
    auto &assembler = assemblerFor(exampleType);
    if (assembler == nullptr)
        failIndexedNamedBatchSession("IndexedNamedBatchSession cannot get a batch from an empty split.");
    DenseBuffers tensors;
    RaggedBuffers ragged;
    IndexedReadyBatch ready;
    try {
        assembler->acquireBatch(tensors, ragged, ready);
    } catch (...) {
        // A cancel() that woke this wait is reported as such, not as the closed queue it left.
        if (cancelled)
            failIndexedNamedBatchSession("IndexedNamedBatchSession has been cancelled.");
        throw;
    }
    batchNum = ready.batchNum;
    // The buffers live behind shared pointers so that the callback can keep them alive and pass
    // them on without copying the maps.
    auto denseBuffers = std::make_shared<DenseBuffers>(std::move(tensors));
    auto raggedBuffers = std::make_shared<RaggedBuffers>(std::move(ragged));
    Batch batch(*denseBuffers);
    for (const auto &[name, value] : *raggedBuffers)
        batch.insert(name, value);
    // The count is set only for a short batch: with a batch size of 32, 20 valid examples are
    // recorded, while a full 32 leaves the batch unmarked.
    if (ready.validExampleCount < getBatchSize())
        batch.setValidExampleCount(ready.validExampleCount);
    std::set<std::string> names;
    for (const auto &[name, value] : batch.getValues())
        names.insert(name);
    const std::shared_ptr<IndexedNamedBatchSession> self =
        std::dynamic_pointer_cast<IndexedNamedBatchSession>(shared_from_this());
    check(self != nullptr, "sharedSelf != nullptr", "acquireBatch");
    // The callback does not own the session, so batches still in use cannot keep it alive; without
    // a session the buffers go to the reaper.
    std::weak_ptr<IndexedNamedBatchSession> weakSelf = self;
    Vexa::BatchSourceOwner owner([weakSelf, exampleType, denseBuffers, raggedBuffers](std::vector<Event> events) mutable {
        std::shared_ptr<IndexedNamedBatchSession> session = weakSelf.lock();
        if (session == nullptr) {
            reapReturnedBuffers(std::move(events), std::move(denseBuffers), std::move(raggedBuffers));
            return;
        }
        session->enqueueReturnedBuffers(exampleType, std::move(denseBuffers), std::move(raggedBuffers),
                                        std::move(events));
        // This may be the last reference: a session must not be destroyed on the releasing thread,
        // which may be the CUDA host-function thread.
        runOnBatchReleaseReaper([session = std::move(session)]() mutable { session.reset(); });
    });
    batch.addSourceResource(std::move(names), std::move(owner));
    return batch;
}

// Takes buffers back without waiting for events on the calling thread. With events they are queued
// for the recycler, or for the reaper once the recycler is stopping; without events they go to the
// assembler at once.
void IndexedNamedBatchSession::enqueueReturnedBuffers(ExampleType exampleType, std::shared_ptr<DenseBuffers> tensors,
                                                      std::shared_ptr<RaggedBuffers> raggedTensors,
                                                      std::vector<Event> events) {
    if (tensors == nullptr || raggedTensors == nullptr)
        return;
    if (!events.empty()) {
        {
            std::lock_guard<std::mutex> lock(recyclerMutex);
            if (!stopping) {
                try {
                    // The entry is built from copies, so if the push throws, the originals are
                    // still there for the reaper below.
                    pendingReturnedBuffers.push_back({exampleType, tensors, raggedTensors, events});
                    recyclerCondition.notify_one();
                    return;
                } catch (...) {
                }
            }
        }
        reapReturnedBuffers(std::move(events), std::move(tensors), std::move(raggedTensors));
        return;
    }
    std::lock_guard<std::mutex> lock(recyclerMutex);
    // stopRecycler sets stopping under this same mutex, and cancel() destroys the assemblers only
    // afterwards, so holding the lock keeps the assembler alive during the call below.
    if (stopping || cancelled)
        return;
    try {
        auto &assembler = assemblerFor(exampleType);
        if (assembler != nullptr)
            assembler->returnBuffers(*tensors, *raggedTensors);
    } catch (...) {
        // Written directly because recyclerMutex is already held, and recordRecyclerFailure would
        // lock it a second time. The first failure is the one kept.
        if (recyclerFailure == nullptr)
            recyclerFailure = std::current_exception();
    }
}

// Takes returned buffers in order of arrival, waits for their events and gives them to the
// assembler. After stopping is set it still drains the queue and leaves only when nothing is
// pending.
void IndexedNamedBatchSession::recyclerMain() {
    std::unique_lock<std::mutex> lock(recyclerMutex);
    while (true) {
        recyclerCondition.wait(lock, [this] { return stopping || !pendingReturnedBuffers.empty(); });
        if (pendingReturnedBuffers.empty())
            return;
        PendingReturnedBuffers entry = std::move(pendingReturnedBuffers.front());
        pendingReturnedBuffers.pop_front();
        // The wait for events can be long, so it runs unlocked and other threads can go on
        // queueing buffers.
        lock.unlock();
        try {
            for (Event &event : entry.events)
                event.synchronize();
            // After cancellation the events are still waited for, but the buffers are dropped
            // instead of returned.
            if (!cancelled) {
                auto &assembler = assemblerFor(entry.exampleType);
                if (assembler != nullptr)
                    assembler->returnBuffers(*entry.tensors, *entry.raggedTensors);
            }
        } catch (...) {
            recordRecyclerFailure(std::current_exception());
        }
        // Releases this entry's references before the mutex is taken again, so buffers are not
        // freed under the lock, nor held while the thread sleeps.
        entry = PendingReturnedBuffers{};
        lock.lock();
    }
}

void IndexedNamedBatchSession::recordRecyclerFailure(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(recyclerMutex);
    if (recyclerFailure == nullptr)
        recyclerFailure = failure;
}

// Copies the pointer under the lock and throws outside it. The failure is not cleared, so later
// calls throw it again.
void IndexedNamedBatchSession::throwIfRecyclerFailed() const {
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(recyclerMutex);
        failure = recyclerFailure;
    }
    if (failure != nullptr)
        std::rethrow_exception(failure);
}

// A batch with source owners returns through their callbacks. One without them has its fields
// sorted into dense and ragged buffers, which go to the assembler immediately with no event to
// wait for.
void IndexedNamedBatchSession::recycleBatch(ExampleType exampleType, Batch &&batch) {
    if (batch.hasSourceResources()) {
        check(batch.allFieldsHaveSourceReferences(), "batch.allFieldsHaveSourceReferences()", "recycleBatch");
        batch.releaseSourceResourcesExcept({});
        batch.strip();
        return;
    }
    AssemblerCall call(*this);
    if (cancelled)
        return;
    throwIfRecyclerFailed();
    auto &assembler = assemblerFor(exampleType);
    if (assembler == nullptr)
        failIndexedNamedBatchSession("IndexedNamedBatchSession cannot return buffers to an empty split.");
    DenseBuffers tensors;
    RaggedBuffers ragged;
    for (const auto &[name, value] : batch.getValues()) {
        // Alternative 0 of the value is a dense tensor and 1 a ragged one; another alternative is
        // rejected before anything has been returned.
        if (value.index() == 0)
            tensors.emplace(name, std::get<0>(value));
        else if (value.index() == 1)
            ragged.emplace(name, std::get<1>(value));
        else
            failIndexedNamedBatchSession(
                "IndexedNamedBatchSession returned batch contains device-resident batch input '" + name +
                "', but indexed file sessions own host buffers only.");
    }
    assembler->returnBuffers(tensors, ragged);
}

void IndexedNamedBatchSession::setBatchTailModeForRuntimeImpl(BatchTailMode mode) {
    check(!cancelled.load(std::memory_order_acquire), "!cancelled.load(std::memory_order_acquire)",
          "setBatchTailModeForRuntimeImpl");
    {
        std::lock_guard<std::mutex> lock(recyclerMutex);
        // Queued buffers belong to the assemblers about to be destroyed, and the recycler would
        // hand them to the new ones, so the queue must be empty before the rebuild.
        check(pendingReturnedBuffers.empty(), "pendingReturnedBuffers.empty()", "setBatchTailModeForRuntimeImpl");
    }
    rebuildAssemblers(mode == BatchTailMode::LEGACY_WRAPPED);
}

void IndexedNamedBatchSession::stopRecycler() {
    {
        // Set under the mutex so that the recycler cannot test its wait condition, miss the change
        // and then sleep through the notification.
        std::lock_guard<std::mutex> lock(recyclerMutex);
        stopping = true;
    }
    recyclerCondition.notify_all();
    // A thread cannot join itself, so the join is skipped if this runs on the recycler thread.
    if (recyclerThread.joinable() && !recyclerThread.isCurrentThread())
        recyclerThread.join();
}

void IndexedNamedBatchSession::cancel() {
    // The exchange lets only the first caller do the shutdown; later calls return without waiting
    // for it to finish.
    if (cancelled.exchange(true))
        return;
    // The recycler uses the assemblers without being counted by AssemblerCall, so it is stopped
    // before they are destroyed.
    stopRecycler();
    // Wake every thread waiting inside an assembler, then destroy the assemblers only once no call
    // is inside any more.
    for (auto *assembler : {&trainAssembler, &validateAssembler, &testAssembler})
        if (*assembler != nullptr)
            (*assembler)->closeQueues();
    {
        std::unique_lock<std::mutex> lock(callsMutex);
        callsLeft.wait(lock, [this] { return callsInside == 0; });
    }
    trainAssembler.reset();
    validateAssembler.reset();
    testAssembler.reset();
}

IndexedBatchAssemblerStats IndexedNamedBatchSession::getStatsSnapshot(ExampleType exampleType) {
    AssemblerCall call(*this);
    throwIfRecyclerFailed();
    auto &assembler = assemblerFor(exampleType);
    if (assembler != nullptr && !cancelled)
        return assembler->getStatsSnapshot();
    // An empty split or a cancelled session has no assembler to ask, so the result carries only
    // what the session itself knows, with "empty" as the backend.
    IndexedBatchAssemblerStats placeholder;
    placeholder.split = exampleType == ExampleType::TRAIN ? "train" : exampleType == ExampleType::VALIDATE ? "validate" : "test";
    placeholder.queueDepth = batchQueueDepth;
    placeholder.recordSizeBytes = getLayout().recordSizeBytes();
    placeholder.resolvedIoBackend = "empty";
    return placeholder;
}

std::shared_ptr<Vexa::BatchSession> openIndexedNamedBatchSession(
    std::shared_ptr<const Vexa::FileDataset> dataset, const Vexa::DatasetSplitManifest &splits,
    const Vexa::BatchPolicy &policy, uint64_t batchQueueDepth,
    const std::map<uint64_t, Vexa::DatasetFieldMaterializationRequirement> &requirements) {
    // The session has to be owned by a shared_ptr, because acquireBatch calls shared_from_this to
    // build its callback.
    return std::make_shared<IndexedNamedBatchSession>(std::move(dataset), splits, policy, batchQueueDepth, requirements);
}

}  // namespace VexaImplementation
