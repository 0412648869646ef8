// The assembler's configuration, opening and closing, and the order of batches and examples.
#include "Utilities/Data/Assembly/IndexedBatchAssembler.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>

using VexaImplementation::AsyncTensorQueue;
using VexaImplementation::DataType;
using VexaImplementation::TensorDescriptor;
using VexaImplementation::TensorPlacement;

namespace {

// The text and function name are reported exactly as given, so they may name things differently
// from the tested expression, as in validRowsOfBatch.
void check(bool condition, const char *text, const char *function) {
    if (!condition)
        VexaImplementation::VexaError::throwFailedCheck(text, "Utilities/Data/Assembly/IndexedBatchAssembler", __LINE__,
                                                        function);
}

// An unset or empty variable gives the fallback, which is returned unchecked. A value of 0 or one
// without leading digits throws instead of falling back.
uint64_t parsePositiveUint64Env(const char *name, uint64_t fallback) {
    const char *value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return fallback;
    char *end = nullptr;
    const unsigned long long parsed = std::strtoull(value, &end, 10);
    if (end == value || parsed == 0)
        throw std::runtime_error(std::string(name) + " must be a positive integer when set.");
    return parsed;
}

// Guards the narrowing cast: a depth of 4294967296 would otherwise become 0.
uint32_t checkedQueueDepth(uint64_t value, const char *label) {
    if (value < 1 || value > 4294967295u)
        throw std::runtime_error(std::string(label) + " queue depth is outside uint32_t range.");
    return uint32_t(value);
}

// Rounds up without forming examples + batchSize - 1, which could overflow. With 10 examples and a
// batch size of 4 it gives 2 + 1 = 3; with 8 examples it gives 2.
uint64_t batchesFor(uint64_t examples, uint64_t batchSize) {
    check(batchSize > 0, "batchSize > 0", "batchesFor");
    return examples / batchSize + (examples % batchSize != 0 ? 1 : 0);
}

// Puts the batch dimension first: batch size 32 and shape [3, 4] give [32, 3, 4], and an empty
// shape gives [32].
std::vector<uint64_t> withBatch(uint64_t batchSize, const std::vector<uint64_t> &shape) {
    std::vector<uint64_t> dimensions{batchSize};
    dimensions.insert(dimensions.end(), shape.begin(), shape.end());
    return dimensions;
}

const TensorPlacement cpu(TensorPlacement::MemDevices::CPU, 0);

}  // namespace

IndexedBatchAssembler::IndexedBatchAssembler(
    std::shared_ptr<IndexedDatasetReader> datasetReader, DatasetLayout batchLayout,
    std::shared_ptr<const Vexa::ExampleIndexSet> split, std::string name, uint64_t rows, uint64_t queueDepth,
    bool shuffle, std::optional<uint64_t> seed, bool wrappedTail,
    std::map<std::string, VexaImplementation::RaggedTensorDescriptor> ragged)
    : reader(std::move(datasetReader)),
      layout(std::move(batchLayout)),
      indices(std::move(split)),
      splitName(std::move(name)),
      raggedTensorDescriptors(std::move(ragged)),
      batchSize(rows),
      batchQueueDepth(queueDepth),
      randomize(shuffle),
      legacyWrappedTail(wrappedTail) {
    // These two lines run before the null checks below, hence the guards on both pointers. A batch
    // size of 0 already throws here, inside batchesFor.
    numBatchesPerEpoch = batchesFor(indices ? indices->size() : 0, batchSize);
    recordSizeBytes = reader ? reader->getRecordSizeBytes() : 0;
    check(this->reader != nullptr, "this->reader != nullptr", "IndexedBatchAssembler");
    check(this->indices != nullptr, "this->indices != nullptr", "IndexedBatchAssembler");
    check(!this->indices->empty(), "!this->indices->empty()", "IndexedBatchAssembler");
    check(batchQueueDepth > 0, "batchQueueDepth > 0", "IndexedBatchAssembler");
    layout.validate();
    // The reader and the layout must describe the same record: first the byte size, then the
    // number of plain, windowed and ragged tensors. The ordinal lookups further down match the
    // fields by name.
    check(recordSizeBytes == layout.recordSizeBytes(), "recordSizeBytes == this->layout.recordSizeBytes()",
          "IndexedBatchAssembler");
    check(reader->getTensorCount() == layout.tensors().size(),
          "this->reader->getTensorCount() == this->layout.tensors().size()", "IndexedBatchAssembler");
    check(reader->getWindowedTensorCount() == layout.windowedTensors().size(),
          "this->reader->getWindowedTensorCount() == this->layout.windowedTensors().size()", "IndexedBatchAssembler");
    check(reader->getRaggedTensorCount() == layout.raggedTensors().size(),
          "this->reader->getRaggedTensorCount() == this->layout.raggedTensors().size()", "IndexedBatchAssembler");

    // As many records as fit in 8 MiB, at most 1024; the inner max avoids a division by zero.
    // Records of 1 MiB give 8, so with a batch size of 32 the default depth is max(8, 42) = 42.
    // The cap of 4096 applies to the default, not to a value from the environment.
    const uint64_t recordsIn8MiB = std::min<uint64_t>(8388608 / std::max<uint64_t>(recordSizeBytes, 1), 1024);
    readerQueueDepth = parsePositiveUint64Env(
        "VEXA_INDEXED_DATASET_READER_QUEUE_DEPTH",
        std::min<uint64_t>(4096, std::max(recordsIn8MiB, std::max<uint64_t>(batchSize + 10, 32))));

    const uint64_t hardware = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown, and 4 is assumed then. With 16
    // hardware threads this gives 5, which the default below cuts to 4, or to the batch size if
    // that is smaller.
    const uint64_t byHardware = hardware == 0 ? 4 : hardware <= 5 ? 1 : hardware / 3;
    const uint64_t workers = parsePositiveUint64Env("VEXA_INDEXED_BATCH_ASSEMBLER_LOAD_WORKERS",
                                                    std::min(byHardware, std::min<uint64_t>(batchSize, 4)));
    // The limit of one worker per row also holds for a count set through the environment.
    loadWorkerCount = std::max<uint64_t>(std::min(workers, batchSize), 1);

    uint64_t product = 0;
    // Two work items per worker for each queued batch: 4 workers and a depth of 8 give 64. If the
    // product overflows, the cap is used directly.
    if (__builtin_mul_overflow(2 * loadWorkerCount, batchQueueDepth, &product))
        product = 4096;
    loadWorkQueueDepth = std::max<uint64_t>(std::min<uint64_t>(4096, product), 1);
    completedBatchQueueDepth = std::min<uint64_t>(batchQueueDepth, 4096);

    // For a split held as ranges only the last index of each range is checked, so the cost grows
    // with the number of ranges. Otherwise every index is checked, before any thread starts.
    if (indices->isRangeBacked()) {
        for (const Vexa::ExampleIndexRange &range : indices->getRanges())
            reader->validateGlobalIndex(range.last(), splitName.c_str());
    } else {
        for (uint64_t p = 0; p < indices->size(); ++p)
            reader->validateGlobalIndex(indices->at(p), splitName.c_str());
    }
    // Built only for shuffled order; nextLogicalSplitPosition relies on it whenever randomize is
    // set. It covers as many values as the split has examples.
    if (randomize) {
        randomizer = std::make_unique<FullPeriodRandom>(indices->size(), false);
        if (seed.has_value())
            randomizer->reseed(seed);
    }

    for (const auto &tensor : layout.tensors()) {
        outputTensorDescriptors.emplace(tensor.name, TensorDescriptor(tensor.data_type, withBatch(batchSize, tensor.shape)));
        // Ordinals are appended in layout order, so entry i tells where the layout's tensor i sits
        // in the reader, whose order may differ.
        readerTensorOrdinals.push_back(reader->getLayoutTensorOrdinal(tensor.name));
    }
    for (const auto &windowed : layout.windowedTensors()) {
        outputTensorDescriptors.emplace(windowed.name,
                                        TensorDescriptor(windowed.data_type, withBatch(batchSize, windowed.shape)));
        readerWindowedTensorOrdinals.push_back(reader->getLayoutWindowedTensorOrdinal(windowed.name));
        // The optional mask becomes an output of its own, with one byte for each window position
        // of each row.
        if (windowed.mask_name.has_value())
            outputTensorDescriptors.emplace(*windowed.mask_name,
                                            TensorDescriptor(DataType::UINT8, {batchSize, windowed.windowLength()}));
    }
    for (const auto &ragged : layout.raggedTensors()) {
        readerRaggedTensorOrdinals.push_back(reader->getLayoutRaggedTensorOrdinal(ragged.name));
        const auto found = raggedTensorDescriptors.find(ragged.name);
        // A ragged field without a descriptor is allowed: its ordinal is still recorded, but
        // open() creates no queues for it.
        if (found == raggedTensorDescriptors.end())
            continue;
        const auto &descriptor = found->second;
        if (descriptor.getValuesDescriptor().getDataType() != ragged.data_type ||
            descriptor.getTrailingDimensions() != ragged.value_shape ||
            descriptor.getRowPartition().getBatchSize() != batchSize)
            throw std::runtime_error("IndexedBatchAssembler ragged materialization descriptor does not match dataset field '" +
                                     ragged.name + "'.");
    }
    // The loop above only finds descriptors for fields the layout has. This reverse pass rejects
    // names the layout lacks, which would otherwise get queues that belong to no field.
    for (const auto &[fieldName, descriptor] : raggedTensorDescriptors) {
        const bool known = std::any_of(layout.raggedTensors().begin(), layout.raggedTensors().end(),
                                       [&](const auto &ragged) { return ragged.name == fieldName; });
        if (!known)
            throw std::runtime_error("IndexedBatchAssembler received a ragged materialization descriptor for unknown field '" +
                                     fieldName + "'.");
    }
    // The destructor does not run when a constructor throws, so the cleanup has to happen here.
    try {
        open();
    } catch (...) {
        // Queues opened and threads started so far must be closed and joined before the members go.
        close();
        throw;
    }
}

IndexedBatchAssembler::~IndexedBatchAssembler() { close(); }

void IndexedBatchAssembler::validateGlobalIndex(uint64_t index, const char *label) const {
    check(reader != nullptr, "reader != nullptr", "validateGlobalIndex");
    reader->validateGlobalIndex(index, label);
}

// Expects the containers to be empty, as they are after construction or close(). The queues are
// all sized and opened first and the threads started last, because the threads work on those
// queues.
void IndexedBatchAssembler::open() {
    check(loadWorkerThreads.empty(), "loadWorkerThreads.empty()", "open");
    check(batchTensorQueues.empty(), "batchTensorQueues.empty()", "open");
    check(raggedValuesQueues.empty(), "raggedValuesQueues.empty()", "open");
    check(raggedOffsetsQueues.empty(), "raggedOffsetsQueues.empty()", "open");
    loadWorkQueue.resize(checkedQueueDepth(loadWorkQueueDepth, "IndexedBatchAssembler load work"));
    loadWorkQueue.open();
    completedBatchQueue.resize(checkedQueueDepth(completedBatchQueueDepth, "IndexedBatchAssembler completed batch"));
    completedBatchQueue.open();
    for (const auto &[name, descriptor] : outputTensorDescriptors) {
        auto queue = std::make_unique<AsyncTensorQueue>();
        // Each output has its own queue of CPU tensors, and each element already has the full
        // batch shape.
        queue->resize(batchQueueDepth, descriptor, cpu);
        queue->open();
        batchTensorQueues.emplace(name, std::move(queue));
    }
    for (const auto &[name, descriptor] : raggedTensorDescriptors) {
        auto values = std::make_unique<AsyncTensorQueue>();
        values->resize(batchQueueDepth, descriptor.getValuesDescriptor(), cpu);
        values->open();
        raggedValuesQueues.emplace(name, std::move(values));
        // A ragged field needs two queues of equal depth, one for the values and one for the row
        // offsets that divide them.
        auto offsets = std::make_unique<AsyncTensorQueue>();
        offsets->resize(batchQueueDepth, descriptor.getRowPartition().getOffsetsDescriptor(), cpu);
        offsets->open();
        raggedOffsetsQueues.emplace(name, std::move(offsets));
    }
    readyBatchQueue.resize(checkedQueueDepth(batchQueueDepth, "IndexedBatchAssembler ready batch"));
    readyBatchQueue.open();
    for (uint64_t i = 0; i < loadWorkerCount; ++i)
        loadWorkerThreads.emplace_back([this, i] { loadWorkerThread(i); });
    assemblerThread = VexaImplementation::SmallStackThread([this] { batchAssemblerThread(); });
}

void IndexedBatchAssembler::closeQueues() {
    // From here on the assembler thread's loop ends because it was told to, not on its own.
    {
        // The flag is set under the mutex so that a thread which has just tested it and is about
        // to wait cannot miss the notification that follows.
        std::lock_guard<std::mutex> lock(readAheadMutex);
        closing = true;
    }
    readAheadChanged.notify_all();
    loadWorkQueue.close();
    completedBatchQueue.close();
    for (auto *queues : {&batchTensorQueues, &raggedValuesQueues, &raggedOffsetsQueues})
        for (auto &[name, queue] : *queues)
            queue->close();
    readyBatchQueue.close();
}

// The order matters: the queues are closed first so that blocked threads can leave, then the
// threads are joined, and only then are the queues they used destroyed. It also works after an
// open() that failed halfway, since threads that never started are not joinable.
void IndexedBatchAssembler::close() {
    closeQueues();
    for (VexaImplementation::SmallStackThread &worker : loadWorkerThreads)
        if (worker.joinable())
            worker.join();
    if (assemblerThread.joinable())
        assemblerThread.join();
    batchTensorQueues.clear();
    raggedValuesQueues.clear();
    raggedOffsetsQueues.clear();
    loadWorkerThreads.clear();
    std::lock_guard<std::mutex> lock(pendingBatchesMutex);
    pendingBatches.clear();
}

// With 10 examples and a batch size of 4, batches 0 and 1 have 4 valid rows, batch 2 has 2, and
// batch 3 fails the check. With legacyWrappedTail each batch counts as full and batchNum is not
// looked at.
uint32_t IndexedBatchAssembler::validRowsOfBatch(uint64_t batchNum) const {
    const uint64_t numExamples = indices->size();
    check(batchSize >= 1, "batchCapacity >= 1", "validExamplesForBatch");
    check(batchSize <= std::numeric_limits<uint32_t>::max(), "batchCapacity <= std::numeric_limits<uint32_t>::max()",
          legacyWrappedTail ? "fullBatchValidExampleCount" : "validExamplesForBatch");
    if (legacyWrappedTail)
        return uint32_t(batchSize);
    check(numExamples >= 1, "numExamples >= 1", "validExamplesForBatch");
    // Must precede the subtraction below, which is unsigned and would wrap for a batch past the
    // end.
    check(batchNum <= (numExamples - 1) / batchSize, "batchNum <= (numExamples - 1) / batchCapacity",
          "validExamplesForBatch");
    const uint64_t validExamples = std::min(batchSize, numExamples - batchNum * batchSize);
    check(validExamples >= 1, "validExamples >= 1", "validExamplesForBatch");
    return uint32_t(validExamples);
}

// Each call advances the order, so calling it twice gives two different steps. Unshuffled, a split
// of 3 examples yields 0, 1, 2, 0 and so on; the modulo is valid because the constructor rejects
// an empty split.
uint64_t IndexedBatchAssembler::nextLogicalSplitPosition() {
    if (!randomize) {
        const uint64_t position = logicalSplitPosition;
        logicalSplitPosition = (position + 1) % indices->size();
        return position;
    }
    check(randomizer != nullptr, "randomizer != nullptr", "nextLogicalSplitPosition");
    return randomizer->nextValue();
}
