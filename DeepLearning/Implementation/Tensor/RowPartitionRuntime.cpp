// Construction, identity, propagation and host-side reads of a row partition; see RowPartitionRuntime.h.
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace VexaImplementation {

namespace {

// Builds row-partition runtimes and answers host-side questions about their offsets. The offsets
// live in a state object on a carrier tensor's backing memory, not in the runtime, so runtimes
// whose carriers share that memory see the same publication. Publishing installs a new state with
// a higher generation, and reads take a shared pointer to the current one. Reads through a runtime
// compare what they find with its descriptor, whereas the static carrier lookups have no
// descriptor to compare with. Functions named "require" throw when nothing is published, and those
// named "IfAvailable" return an empty result.
constexpr const char *kNothingBound = "RowPartitionRuntime has no authoritative host row partition bound for this batch.";

}  // namespace

// Makes the offsets tensor serve as both the device representation and the carrier of the host
// state, with its tensor id as the partition id. No host offsets are published here, so host reads
// stay empty unless the tensor's memory already has a state.
RowPartitionRuntime::RowPartitionRuntime(Tensor offsets, RowPartitionDescriptor descriptor)
    : descriptor(descriptor) {
    VEXA_CHECK(offsets.isInitialized());
    VEXA_CHECK(offsets.getDescriptor() == descriptor.getOffsetsDescriptor());
    // The tensor must be the plain offsets vector: contiguous, starting at element 0 of its
    // storage and without custom strides.
    VEXA_CHECK(offsets.isDenseContiguous());
    VEXA_CHECK(offsets.getStorageElementOffset() == 0);
    VEXA_CHECK(!offsets.hasCustomStrides());
    // Copied into the member first, because the next line moves the parameter away.
    this->offsets = offsets;
    hostStateCarrier = std::move(offsets);
    rowPartitionId = hostStateCarrier.getTensorId();
    VEXA_CHECK(rowPartitionId != 0);
    initialized = true;
}

// Builds a runtime from published host offsets alone. It has no device offsets, so getOffsets
// throws on the result, and its id comes from the state and not from the carrier's tensor id.
RowPartitionRuntime RowPartitionRuntime::fromHostStateCarrier(Tensor carrier, RowPartitionDescriptor descriptor) {
    VEXA_CHECK(carrier.isInitialized());
    const std::shared_ptr<const HostState> state = publishedHostState(carrier);
    if (state == nullptr)
        throw std::runtime_error(
            "RowPartitionRuntime host-state carrier has no authoritative host row partition publication.");
    VEXA_CHECK(state->rowPartitionId != 0);
    RowPartitionRuntime runtime;
    runtime.descriptor = descriptor;
    runtime.rowPartitionId = state->rowPartitionId;
    runtime.hostStateCarrier = std::move(carrier);
    // Set before the validation below, since requireHostOffsets refuses an uninitialized runtime.
    runtime.initialized = true;
    // A state that does not fit the descriptor fails here rather than at the first read.
    (void)runtime.requireHostOffsets();
    return runtime;
}

// For callers without a descriptor: it assumes UINT64 offsets, which can index any capacity, and 0
// for no per-row bound.
RowPartitionRuntime RowPartitionRuntime::fromHostStateCarrier(Tensor carrier, uint64_t batchSize,
                                                              uint64_t maxTotalValues) {
    VEXA_CHECK(maxTotalValues > 0);
    VEXA_CHECK(batchSize + 1 > batchSize);
    RowPartitionRuntime runtime = fromHostStateCarrier(
        std::move(carrier), RowPartitionDescriptor(batchSize, maxTotalValues, 0, DataType::UINT64));
    VEXA_CHECK(runtime.getBatchSize() == batchSize);
    return runtime;
}

// Infers the batch size from the publication: 5 offsets mean 4 rows.
RowPartitionRuntime RowPartitionRuntime::fromHostStateCarrier(Tensor carrier, uint64_t maxTotalValues) {
    VEXA_CHECK(carrier.isInitialized());
    const std::shared_ptr<const HostState> state = publishedHostState(carrier);
    if (state == nullptr || state->offsets.empty())
        throw std::runtime_error(
            "RowPartitionRuntime host-state carrier has no authoritative offsets from which to infer batch size.");
    // The empty case was refused above, so the subtraction cannot wrap. The overload called next
    // reads the state again and checks that its offsets count still matches.
    const uint64_t batchSize = state->offsets.size() - 1;
    return fromHostStateCarrier(std::move(carrier), batchSize, maxTotalValues);
}

// Publishes under a given id in place of the tensor's own, so that separate offsets tensors can
// count as the same partition in sharesPartitionWith.
RowPartitionRuntime RowPartitionRuntime::fromOffsetsAndHostState(Tensor offsets, RowPartitionDescriptor descriptor,
                                                                 uint64_t rowPartitionId,
                                                                 std::vector<uint64_t> hostOffsets) {
    VEXA_CHECK(rowPartitionId != 0);
    RowPartitionRuntime runtime(std::move(offsets), descriptor);
    // The id has to be replaced before publishing, because the published state records it.
    runtime.rowPartitionId = rowPartitionId;
    runtime.setHostOffsets(std::move(hostOffsets));
    return runtime;
}

// Const because it changes the carrier's backing memory and not the runtime, so other runtimes on
// that memory see the new offsets too.
void RowPartitionRuntime::setHostOffsets(std::vector<uint64_t> hostOffsets) const {
    requireInitialized();
    publishValidatedHostState(hostStateCarrier, descriptor, rowPartitionId, std::move(hostOffsets));
}

// Publishes a validated copy under the same id. It goes through the full row pass, so summaries
// registered on the destination are filled, which propagateHostState does not do.
void RowPartitionRuntime::publishHostStateTo(const Tensor &carrier) const {
    publishValidatedHostState(carrier, descriptor, rowPartitionId, requireHostOffsets());
}

// Copies the source's state to the destination without a row pass. The optional totals travel with
// the copy, but the destination's prefix tables keep their old generation and so answer empty
// until they are rebuilt. A source with no state leaves the destination as it was.
void RowPartitionRuntime::propagateHostState(const Tensor &sourceCarrier, const Tensor &destinationCarrier) {
    VEXA_CHECK(sourceCarrier.isInitialized());
    VEXA_CHECK(destinationCarrier.isInitialized());
    const std::shared_ptr<const HostState> source = publishedHostState(sourceCarrier);
    if (source == nullptr)
        return;
    // Spot checks on the ends of the offsets; the order of the rows in between is not scanned
    // again.
    VEXA_CHECK(source->rowPartitionId != 0);
    VEXA_CHECK(!source->offsets.empty());
    VEXA_CHECK(source->offsets.front() == 0);
    VEXA_CHECK(source->offsets.back() == source->activeValueCount);
    // A copy is needed because installation writes a generation into the state, and a shared
    // object would change the source's generation as well.
    auto state = std::make_shared<HostState>(*source);
    installHostState(destinationCarrier, std::move(state));
}

std::shared_ptr<const Tensor::RowPartitionHostState> RowPartitionRuntime::publishedHostState(const Tensor &carrier) {
    VEXA_CHECK(carrier.isInitialized());
    // Hold the memory while taking the state, so a concurrent release of the carrier cannot free it.
    const std::shared_ptr<Tensor::BackingMemory> memory = carrier.backingMemory;
    // Returns a snapshot: a later publication replaces the pointer in the memory, while this state
    // and its offsets live on for the holder.
    return memory->rowPartitionHostState;
}

// Numbers publications per backing memory. The first gets 1 and each later one adds 1 to the state
// it replaces, which leaves 0 free to mean "not current" in the summaries. The carrier must be
// initialized and the state must not be installed elsewhere, since its generation is overwritten.
void RowPartitionRuntime::installHostState(const Tensor &carrier, std::shared_ptr<HostState> state) {
    Tensor::BackingMemory &memory = *carrier.backingMemory;
    state->generation = memory.rowPartitionHostState == nullptr ? 1 : memory.rowPartitionHostState->generation + 1;
    memory.rowPartitionHostState = std::move(state);
}

void RowPartitionRuntime::requireInitialized() const { VEXA_CHECK(initialized); }

// Read afresh on each call and not cached, so a runtime follows later publications on its carrier.
std::shared_ptr<const Tensor::RowPartitionHostState> RowPartitionRuntime::currentHostState() const {
    requireInitialized();
    return publishedHostState(hostStateCarrier);
}

std::shared_ptr<const Tensor::RowPartitionHostState> RowPartitionRuntime::requireCurrentHostState() const {
    std::shared_ptr<const HostState> state = currentHostState();
    if (state == nullptr)
        throw std::runtime_error(kNothingBound);
    return state;
}

void RowPartitionRuntime::validateHostOffsets(const std::vector<uint64_t> &hostOffsets) const {
    requireInitialized();
    validateHostOffsets(descriptor, hostOffsets);
}

// Applies the same rules as the publication loop, but to offsets that already exist. With {0, 3,
// 3, 7} the lengths are 3, 0 and 4, so a per-row bound of 4 passes and a bound of 3 fails at the
// last row.
void RowPartitionRuntime::validateHostOffsets(const RowPartitionDescriptor &descriptor,
                                              const std::vector<uint64_t> &hostOffsets) {
    // Named as the runtime's accessors, so a refusal reads the same from either form.
    const auto getBatchSize = [&] { return descriptor.getBatchSize(); };
    const auto getMaxTotalValues = [&] { return descriptor.getMaxTotalValues(); };
    VEXA_CHECK(hostOffsets.size() == getBatchSize() + 1);
    VEXA_CHECK(!hostOffsets.empty());
    VEXA_CHECK(hostOffsets.front() == 0);
    const uint64_t maxValuesPerRow = descriptor.getMaxValuesPerRow();
    for (size_t row = 0; row + 1 < hostOffsets.size(); ++row) {
        // The order is checked first, so the subtraction in the next check cannot wrap.
        VEXA_CHECK(hostOffsets[row] <= hostOffsets[row + 1]);
        VEXA_CHECK(maxValuesPerRow == 0 || hostOffsets[row + 1] - hostOffsets[row] <= maxValuesPerRow);
    }
    VEXA_CHECK(hostOffsets.back() <= getMaxTotalValues());
}

bool RowPartitionRuntime::hasHostOffsets() const { return currentHostState() != nullptr; }

std::optional<std::vector<uint64_t>> RowPartitionRuntime::getHostOffsetsIfAvailable() const {
    const std::shared_ptr<const HostState> state = currentHostState();
    if (state == nullptr)
        return std::nullopt;
    // A state can reach this carrier through another runtime or propagateHostState, under
    // different limits, so it is checked against this descriptor at each read.
    validateHostOffsets(state->offsets);
    return state->offsets;
}

std::vector<uint64_t> RowPartitionRuntime::requireHostOffsets() const {
    const std::shared_ptr<const HostState> state = requireCurrentHostState();
    validateHostOffsets(state->offsets);
    return state->offsets;
}

// Reads one offset without scanning the whole list. The batch size itself is a valid argument and
// gives the end of the last row.
uint64_t RowPartitionRuntime::requireHostOffset(uint64_t row) const {
    requireInitialized();
    if (row > getBatchSize())
        throw std::out_of_range("RowPartitionRuntime host offset row is outside [0, batch_size].");
    const std::shared_ptr<const HostState> state = requireCurrentHostState();
    // The published list may be shorter than this descriptor expects, as the full validation is
    // skipped here.
    VEXA_CHECK(row < state->offsets.size());
    return state->offsets[row];
}

std::optional<uint64_t> RowPartitionRuntime::getHostActiveValueCountIfAvailable() const {
    const std::shared_ptr<const HostState> state = currentHostState();
    if (state == nullptr)
        return std::nullopt;
    // Compares just the total with the capacity, so the cost does not depend on the number of
    // rows.
    VEXA_CHECK(state->activeValueCount <= getMaxTotalValues());
    return state->activeValueCount;
}

uint64_t RowPartitionRuntime::requireHostActiveValueCount() const {
    const std::optional<uint64_t> count = getHostActiveValueCountIfAvailable();
    if (!count.has_value())
        throw std::runtime_error(kNothingBound);
    return *count;
}

std::optional<uint64_t> RowPartitionRuntime::getHostMaxActiveRowLengthIfAvailable() const {
    const std::shared_ptr<const HostState> state = currentHostState();
    if (state == nullptr)
        return std::nullopt;
    VEXA_CHECK(state->maxActiveRowLength <= getMaxTotalValues());
    // The stored maximum stands for all rows, so one comparison covers the per-row bound. An
    // unspecified bound is skipped, since getMaxValuesPerRow would fail on it.
    VEXA_CHECK(!hasMaxValuesPerRow() || state->maxActiveRowLength <= getMaxValuesPerRow());
    return state->maxActiveRowLength;
}

uint64_t RowPartitionRuntime::requireHostMaxActiveRowLength() const {
    const std::optional<uint64_t> length = getHostMaxActiveRowLengthIfAvailable();
    if (!length.has_value())
        throw std::runtime_error(kNothingBound);
    return *length;
}

bool RowPartitionRuntime::hasPublishedHostState(const Tensor &carrier) { return publishedHostState(carrier) != nullptr; }

std::optional<uint64_t> RowPartitionRuntime::getPublishedHostOffsetIfAvailable(const Tensor &carrier, uint64_t row) {
    const std::shared_ptr<const HostState> state = publishedHostState(carrier);
    if (state == nullptr)
        return std::nullopt;
    // A missing state gives an empty result, but a row past the end of a published state is a
    // caller error and fails.
    VEXA_CHECK(row < state->offsets.size());
    return state->offsets[row];
}

std::optional<uint64_t> RowPartitionRuntime::getPublishedHostActiveValueCountIfAvailable(const Tensor &carrier) {
    const std::shared_ptr<const HostState> state = publishedHostState(carrier);
    if (state == nullptr)
        return std::nullopt;
    return state->activeValueCount;
}

// Empty for two reasons: nothing is published, or the count was not requested for the published
// offsets.
std::optional<uint64_t> RowPartitionRuntime::getPublishedHostNonEmptyRowCountIfAvailable(const Tensor &carrier) {
    const std::shared_ptr<const HostState> state = publishedHostState(carrier);
    return state == nullptr ? std::nullopt : state->nonEmptyRowCount;
}

// Also empty when the sum of squares overflowed, so a caller cannot conclude that nothing was
// published.
std::optional<uint64_t> RowPartitionRuntime::getPublishedHostSumSquaredRowLengthsIfAvailable(const Tensor &carrier) {
    const std::shared_ptr<const HostState> state = publishedHostState(carrier);
    return state == nullptr ? std::nullopt : state->sumSquaredRowLengths;
}

// Compares ids alone. Two runtimes can match here with different descriptors and carriers, for
// example after publishHostStateTo.
bool RowPartitionRuntime::sharesPartitionWith(const RowPartitionRuntime &rhs) const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(rhs.initialized);
    return rowPartitionId == rhs.rowPartitionId;
}

bool RowPartitionRuntime::describesSamePartition(const RowPartitionRuntime &rhs) const {
    return sharesPartitionWith(rhs) && descriptor == rhs.descriptor;
}

// Compares the backing memory, not the ids: when true, offsets published through one runtime are
// seen by the other.
bool RowPartitionRuntime::sharesRuntimeStateWith(const RowPartitionRuntime &rhs) const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(rhs.initialized);
    return hostStateCarrier.backingMemory == rhs.hostStateCarrier.backingMemory;
}

// Present only on runtimes built from an offsets tensor; those built from a host-state carrier
// throw here.
const Tensor &RowPartitionRuntime::getOffsets() const {
    requireInitialized();
    if (!offsets.isInitialized())
        throw std::runtime_error("RowPartitionRuntime has no device offsets representation.");
    return offsets;
}

const Tensor &RowPartitionRuntime::getHostStateCarrier() const {
    requireInitialized();
    return hostStateCarrier;
}

uint64_t RowPartitionRuntime::getRowPartitionId() const {
    requireInitialized();
    return rowPartitionId;
}

const RowPartitionDescriptor &RowPartitionRuntime::getDescriptor() const {
    requireInitialized();
    return descriptor;
}

uint64_t RowPartitionRuntime::getBatchSize() const { return getDescriptor().getBatchSize(); }
uint64_t RowPartitionRuntime::getMaxTotalValues() const { return getDescriptor().getMaxTotalValues(); }
bool RowPartitionRuntime::hasMaxValuesPerRow() const { return getDescriptor().getMaxValuesPerRow() != 0; }

// Fails for an unspecified bound instead of returning 0, which a caller could take for a real
// limit. Test hasMaxValuesPerRow first.
uint64_t RowPartitionRuntime::getMaxValuesPerRow() const {
    VEXA_CHECK(hasMaxValuesPerRow());
    return descriptor.getMaxValuesPerRow();
}

DataType RowPartitionRuntime::getOffsetsDataType() const { return getDescriptor().getOffsetsDataType(); }

// Taken from the carrier and not from the device offsets, so it also works for runtimes without
// them.
TensorPlacement RowPartitionRuntime::getPlacement() const {
    requireInitialized();
    VEXA_CHECK(hostStateCarrier.isInitialized());
    return hostStateCarrier.getPlacement();
}

}  // namespace VexaImplementation
