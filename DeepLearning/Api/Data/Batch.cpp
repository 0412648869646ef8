// See Batch.h.
#include "DeepLearning/Api/Data/Batch.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <stdexcept>
#include <utility>

namespace {
// Keeps named values of three kinds in one map, and beside it the references and owners that tie
// those values to their source buffers. Values go in first through insert, because attaching a
// resource or reference requires the field to exist already. Readers then fetch by name and kind,
// consumers find a field's reference to record their use, and strip or a selective release finally
// hands the buffers back. Calls on a device batch reference are forwarded to its shared
// materializer once it is known to be set. Broken preconditions go through check, while lookup
// mistakes throw std::runtime_error naming the field.
void check(bool condition, const char *text, const char *function) {
    if (!condition)
        VexaImplementation::VexaError::throwFailedCheck(text, __FILE__, __LINE__, function);
}
}  // namespace

namespace Vexa {

// A default-constructed reference has a null materializer, so this and the three forwarding
// methods below test for it before dereferencing.
VexaImplementation::TensorDescriptor DeviceBatchReference::getOutputDescriptor() const {
    check(isInitialized(), "isInitialized()", "getOutputDescriptor");
    return materializer->getOutputDescriptor();
}
VexaImplementation::TensorPlacement DeviceBatchReference::getOutputPlacement() const {
    check(isInitialized(), "isInitialized()", "getOutputPlacement");
    return materializer->getOutputPlacement();
}
std::optional<DeviceAccessPolicyWindow> DeviceBatchReference::getAccessPolicy() const {
    check(isInitialized(), "isInitialized()", "getAccessPolicy");
    return materializer->getAccessPolicy();
}
// The destination and stream pass straight through; nothing here compares the destination with
// getOutputDescriptor or getOutputPlacement, so matching them is left to the caller and the
// materializer.
void DeviceBatchReference::enqueueMaterialization(VexaImplementation::Tensor &destination, Stream &stream) const {
    check(isInitialized(), "isInitialized()", "enqueueMaterialization");
    materializer->enqueueMaterialization(destination, stream);
}

}  // namespace Vexa

// The case numbers follow the order of alternatives in BatchValue, so reordering the variant means
// changing this switch, the in_place_index arguments and the index tests together.
const char *batchValueKindName(const BatchValue &value) {
    switch (value.index()) {
        case 0:
            return "dense tensor";
        case 1:
            return "ragged tensor";
        case 2:
            return "device batch reference";
        // Also reached by a variant left valueless by an exception, whose index is variant_npos.
        default:
            return "unknown";
    }
}

Batch::Batch(std::map<std::string, VexaImplementation::Tensor> tensors) {
    // Going through insert gives each tensor the same initialization check as a later insertion;
    // the first one that fails ends construction.
    for (auto &[name, tensor] : tensors)
        insert(name, tensor);
}

Batch::Batch(Batch &&other) noexcept
    : values(std::move(other.values)),
      sourceReferences_(std::move(other.sourceReferences_)),
      validExampleCount(other.validExampleCount),
      sourceResources(std::move(other.sourceResources)),
      sourceResourcesAdded(other.sourceResourcesAdded) {
    // A moved-from map or vector is only guaranteed to be valid, not empty, and moving from an
    // optional or bool leaves its value behind, so each member is reset explicitly.
    other.values.clear();
    other.sourceReferences_.clear();
    other.validExampleCount.reset();
    other.sourceResources.clear();
    other.sourceResourcesAdded = false;
}

Batch &Batch::operator=(Batch &&other) noexcept {
    if (this != &other) {
        // Releases the resources this batch still holds before their entries are overwritten. The
        // self-assignment test matters here, since strip would otherwise empty the source as well.
        strip();
        values = std::move(other.values);
        sourceReferences_ = std::move(other.sourceReferences_);
        validExampleCount = other.validExampleCount;
        sourceResources = std::move(other.sourceResources);
        sourceResourcesAdded = other.sourceResourcesAdded;
        other.values.clear();
        other.sourceReferences_.clear();
        other.validExampleCount.reset();
        other.sourceResources.clear();
        other.sourceResourcesAdded = false;
    }
    return *this;
}

Batch::~Batch() { strip(); }

void Batch::strip() {
    for (SourceResourceEntry &entry : sourceResources) {
        // One try block per entry, so a callback that throws does not keep the remaining owners
        // from being released.
        try {
            entry.owner.release();
        } catch (...) {
        }
    }
    sourceResources.clear();
    sourceReferences_.clear();
    values.clear();
    validExampleCount.reset();
    sourceResourcesAdded = false;
}

void Batch::insert(std::string name, VexaImplementation::Tensor tensor) {
    check(tensor.isInitialized(), "tensor.isInitialized()", "insert");
    // Tested before the move because map::emplace would silently keep the old value for a
    // duplicate name, and because name can't be read once it has been moved.
    check(!contains(name), "inserted", "insert");
    values.emplace(std::move(name), BatchValue(std::in_place_index<0>, std::move(tensor)));
}

void Batch::insert(std::string name, VexaImplementation::RaggedTensor raggedTensor) {
    // A ragged tensor is judged by its values tensor alone.
    check(raggedTensor.getValues().isInitialized(), "raggedTensor.isInitialized()", "insert");
    check(!contains(name), "inserted", "insert");
    values.emplace(std::move(name), BatchValue(std::in_place_index<1>, std::move(raggedTensor)));
}

void Batch::insert(std::string name, Vexa::DeviceBatchReference deviceBatchReference) {
    check(deviceBatchReference.isInitialized(), "deviceBatchReference.isInitialized()", "insert");
    check(!contains(name), "inserted", "insert");
    values.emplace(std::move(name), BatchValue(std::in_place_index<2>, std::move(deviceBatchReference)));
}

bool Batch::isTensor(const std::string &name) const {
    const auto found = values.find(name);
    return found != values.end() && found->second.index() == 0;
}
bool Batch::isRaggedTensor(const std::string &name) const {
    const auto found = values.find(name);
    return found != values.end() && found->second.index() == 1;
}
bool Batch::isDeviceBatchReference(const std::string &name) const {
    const auto found = values.find(name);
    return found != values.end() && found->second.index() == 2;
}
// An empty batch counts as dense only, since no value contradicts it.
bool Batch::isDenseOnly() const {
    for (const auto &[name, value] : values)
        if (value.index() != 0)
            return false;
    return true;
}

const BatchValue &Batch::at(const std::string &name) const {
    const auto found = values.find(name);
    if (found == values.end())
        throw std::runtime_error("Batch is missing input '" + name + "'.");
    return found->second;
}
// as_const selects the const overload; without it this function would call itself forever. Casting
// the const away is valid because the batch itself is non-const here. The non-const typed getters
// use the same pattern.
BatchValue &Batch::at(const std::string &name) { return const_cast<BatchValue &>(std::as_const(*this).at(name)); }

// Separates two failures: an absent name throws from at, a value of another kind throws here.
// Asking getTensor for a ragged "ids" gives "Batch input 'ids' is a ragged tensor value, not a
// dense tensor value."
template <typename T>
const T &Batch::typed(const std::string &name, const char *wanted) const {
    const BatchValue &value = at(name);
    if (const T *typedValue = std::get_if<T>(&value))
        return *typedValue;
    throw std::runtime_error("Batch input '" + name + "' is a " + batchValueKindName(value) + " value, not a " + wanted +
                             " value.");
}

const VexaImplementation::Tensor &Batch::getTensor(const std::string &name) const {
    return typed<VexaImplementation::Tensor>(name, "dense tensor");
}
VexaImplementation::Tensor &Batch::getTensor(const std::string &name) {
    return const_cast<VexaImplementation::Tensor &>(std::as_const(*this).getTensor(name));
}
const VexaImplementation::RaggedTensor &Batch::getRaggedTensor(const std::string &name) const {
    return typed<VexaImplementation::RaggedTensor>(name, "ragged tensor");
}
VexaImplementation::RaggedTensor &Batch::getRaggedTensor(const std::string &name) {
    return const_cast<VexaImplementation::RaggedTensor &>(std::as_const(*this).getRaggedTensor(name));
}
const Vexa::DeviceBatchReference &Batch::getDeviceBatchReference(const std::string &name) const {
    return typed<Vexa::DeviceBatchReference>(name, "device batch reference");
}
Vexa::DeviceBatchReference &Batch::getDeviceBatchReference(const std::string &name) {
    return const_cast<Vexa::DeviceBatchReference &>(std::as_const(*this).getDeviceBatchReference(name));
}

void Batch::setValidExampleCount(uint32_t count) {
    // Zero is refused; a batch without a set count is expressed by the empty optional instead.
    check(count >= 1, "validExampleCount >= 1", "setValidExampleCount");
    validExampleCount = count;
}

void Batch::addSourceResource(std::set<std::string> fieldNames, Vexa::BatchSourceOwner owner) {
    check(owner.isInitialized(), "owner.isInitialized()", "addSourceResource");
    check(!fieldNames.empty(), "!fieldNames.empty()", "addSourceResource");
    for (const std::string &fieldName : fieldNames) {
        check(contains(fieldName), "contains(fieldName)", "addSourceResource");
        // The set rules out duplicates within one call, so this catches a field already claimed by
        // an earlier call or by setSourceReference.
        check(sourceReferences_.count(fieldName) == 0, "sourceReferences_.count(fieldName) == 0", "addSourceResource");
        // The state is shared before owner is moved away below. With fieldNames {"x", "y"} both
        // references point to one state, so consumption recorded through either reaches the same
        // release callback.
        sourceReferences_.emplace(fieldName, Vexa::BatchSourceReference(owner.getState()));
    }
    sourceResources.push_back({std::move(fieldNames), std::move(owner)});
    sourceResourcesAdded = true;
}

// Records a reference without taking an owner, so neither strip nor releaseSourceResourcesExcept
// releases that resource; whoever holds its owner does.
void Batch::setSourceReference(const std::string &name, Vexa::BatchSourceReference sourceReference) {
    check(contains(name), "contains(name)", "setSourceReference");
    check(sourceReference.isInitialized(), "sourceReference.isInitialized()", "setSourceReference");
    check(sourceReferences_.count(name) == 0, "sourceReferences_.count(name) == 0", "setSourceReference");
    sourceReferences_.emplace(name, std::move(sourceReference));
}

// The pointer refers to the map's own entry and is dangling once strip clears the references.
const Vexa::BatchSourceReference *Batch::findSourceReference(const std::string &name) const {
    const auto found = sourceReferences_.find(name);
    return found == sourceReferences_.end() ? nullptr : &found->second;
}

bool Batch::allFieldsHaveSourceReferences() const {
    // References are only added for names present in values, so unequal sizes already prove a gap:
    // three values with two references fail without a lookup. An empty batch answers false.
    if (values.empty() || values.size() != sourceReferences_.size())
        return false;
    for (const auto &[name, value] : values)
        if (sourceReferences_.count(name) == 0)
            return false;
    return true;
}

// An owner is kept whole if at least one of its fields is kept. With entries {a}, {b, c}, {d} and
// keep {c}, the first and last are released while b stays backed along with c. References of
// released fields remain findable, but recording consumption through them then throws.
void Batch::releaseSourceResourcesExcept(const std::set<std::string> &keep) {
    for (size_t i = 0; i < sourceResources.size();) {
        bool kept = false;
        for (const std::string &name : sourceResources[i].fieldNames)
            kept = kept || keep.count(name) != 0;
        if (kept) {
            ++i;
            // The index advances only for kept entries, because erasing moves the next entry into
            // position i.
            continue;
        }
        // Taken out before the erase, which shifts later entries down by move assignment:
        // assigning over an owner that still held its resource would release it there and swallow
        // the callback's exception. Releasing last also means a throwing callback leaves the
        // vector consistent, with the entries not yet visited still owned.
        Vexa::BatchSourceOwner owner = std::move(sourceResources[i].owner);
        sourceResources.erase(sourceResources.begin() + long(i));
        owner.release();
    }
}

std::map<std::string, VexaImplementation::Tensor> denseTensorMapFromBatchOrThrow(const Batch &batch,
                                                                               const std::string &context) {
    std::map<std::string, VexaImplementation::Tensor> tensors;
    for (const auto &[name, value] : batch.getValues()) {
        // Stops at the first non-dense value in name order. The batch is only read, so it stays
        // intact when this throws.
        if (value.index() != 0)
            throw std::runtime_error(context + " contains non-dense batch input '" + name + "' (" +
                                     batchValueKindName(value) +
                                     "), but this execution path currently accepts only dense tensor inputs.");
        tensors.emplace(name, std::get<0>(value));
    }
    return tensors;
}
