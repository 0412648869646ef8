// See DatasetInputBindings.h.
#include "DeepLearning/Api/Data/DatasetInputBindings.h"

#include "DeepLearning/Api/Tensor/DataTypeMismatch.h"

#include <set>
#include <stdexcept>

namespace Vexa {

namespace {

// Pairs dataset fields with the logical inputs of a network and turns the pairs into training
// bindings and field requirements, throwing std::runtime_error on the first mismatch. bind() and
// byExactName() record entries; compile() later looks up both ends of each entry again, compares
// them with the record and validates them for one batch size. compileByName() works without
// entries: it starts from the network's inputs and a list of name mappings. Both routes share the
// same input collection and validators, and both succeed only if each logical input has a field of
// its own.
[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

// Formats dimensions for error messages: {3, 4} gives "[3, 4]" and an empty list gives "[]".
std::string shapeText(const std::vector<uint64_t> &dimensions) {
    std::string text = "[";
    for (size_t i = 0; i < dimensions.size(); ++i)
        text += (i == 0 ? "" : ", ") + std::to_string(dimensions[i]);
    return text + "]";
}

// The logical inputs of one network, indexed by name and by identity. The maps are ordered, so
// loops over the name maps visit inputs in name order, whatever order the network lists them in.
// raggedById serves to detect a repeated tensor during collection.
struct LogicalNetworkInputs {
    std::map<std::string, std::shared_ptr<NetworkInput>> denseByName;
    std::map<uint64_t, std::shared_ptr<NetworkInput>> denseById;
    std::map<std::string, RaggedNetworkInputReference> raggedByName;
    std::map<uint64_t, RaggedNetworkInputReference> raggedById;
};

// Ragged inputs are collected first because the dense loop must already know which ports are their
// values components. Names must be unique across both kinds, since bindings and the completeness
// check in compile() identify an input by name alone.
LogicalNetworkInputs collectLogicalNetworkInputs(const Network &network) {
    LogicalNetworkInputs inputs;
    std::set<std::string> valuesComponents;
    for (const RaggedNetworkInputReference &ragged : network.getExternalRaggedNetworkInputs()) {
        if (inputs.raggedByName.count(ragged.name) != 0)
            fail("Network contains duplicate logical RaggedNetworkInput name '" + ragged.name + "'.");
        const uint64_t id = ragged.raggedTensor.getId();
        if (inputs.raggedById.count(id) != 0)
            fail("Network contains duplicate logical RaggedNetworkInput tensor identity.");
        inputs.raggedByName.emplace(ragged.name, ragged);
        inputs.raggedById.emplace(id, ragged);
        // Each values port may belong to one ragged input only; insert() reports a repeat through
        // its second member.
        if (!valuesComponents.insert(ragged.valuesInputName).second)
            fail("Network contains overlapping RaggedNetworkInput values components.");
    }
    for (const std::shared_ptr<NetworkInput> &input : network.getExternalNetworkInputs()) {
        const std::string &name = input->getName();
        // The port is fed through its ragged input. Kept as a dense input, it would be demanded as
        // a separate binding by compile().
        if (valuesComponents.count(name) != 0)
            continue;
        if (inputs.raggedByName.count(name) != 0)
            fail("Network logical input name '" + name + "' is shared by dense and ragged inputs.");
        if (inputs.denseByName.count(name) != 0)
            fail("Network contains duplicate external NetworkInput name '" + name + "'.");
        inputs.denseByName.emplace(name, input);
        inputs.denseById.emplace(input->getId(), input);
    }
    return inputs;
}

// Checks that a field can feed a dense input as it stands: not ragged, same data type, same shape.
// Nothing is converted or broadcast, so any difference is an error.
void validateDenseBinding(const NetworkInput &input, const DatasetField &field, uint64_t batchSize) {
    const std::string &name = input.getName();
    if (field.kind == DatasetFieldKind::RAGGED)
        fail("DatasetInputBindings cannot bind ragged dataset field '" + field.name + "' to ordinary NetworkInput '" +
             name + "'. Bind it to the logical RaggedNetworkInput instead.");
    if (field.dataType != input.getDataType())
        fail("DatasetInputBindings dtype mismatch: dataset field '" + field.name + "' cannot bind NetworkInput '" + name +
             "' (" + dataTypeMismatchDetail("the field", field.dataType, "the input", input.getDataType()) +
             "). Add an explicit graph TypeConversion after a matching NetworkInput.");
    // Field dimensions describe one example, so the batch size is put in front when the input
    // counts the batch. With a field of [28, 28] and a batch size of 32, such an input must
    // declare [32, 28, 28], and one without the batch dimension [28, 28].
    std::vector<uint64_t> expected;
    if (input.getDimensionsIncludeBatch())
        expected.push_back(batchSize);
    expected.insert(expected.end(), field.dimensions.begin(), field.dimensions.end());
    if (input.getDimensions() != expected)
        fail("DatasetInputBindings shape mismatch: dataset field '" + field.name + "' has per-example shape " +
             shapeText(field.dimensions) + " but NetworkInput '" + name + "' declares " +
             shapeText(input.getDimensions()) + ".");
}

// The ragged counterpart of validateDenseBinding. The field's dimensions are the shape of one
// value, so they are compared with the trailing dimensions, and the batch size is checked
// separately against the row partition.
void validateRaggedBinding(const RaggedNetworkInputReference &ragged, const DatasetField &field, uint64_t batchSize) {
    if (field.kind != DatasetFieldKind::RAGGED)
        fail("DatasetInputBindings logical RaggedNetworkInput '" + ragged.name + "' requires a RAGGED dataset field, but field '" +
             field.name + "' is not ragged.");
    const VexaImplementation::RaggedTensorDescriptor &descriptor = ragged.raggedTensor.getDescriptor();
    // The capacity must equal the batch size, not merely hold it: a capacity of 64 is refused for
    // batches of 32.
    const uint64_t capacity = descriptor.getRowPartition().getBatchSize();
    if (capacity != batchSize)
        fail("DatasetInputBindings ragged batch-size mismatch: logical input '" + ragged.name + "' declares batch capacity " +
             std::to_string(capacity) + " but the dataset batch policy uses " + std::to_string(batchSize) + ".");
    if (ragged.raggedTensor.getValuesDataType() != field.dataType)
        fail("DatasetInputBindings ragged dtype mismatch: dataset field '" + field.name +
             "' cannot bind logical RaggedNetworkInput '" + ragged.name + "' (" +
             dataTypeMismatchDetail("the field", field.dataType, "the input's values",
                                    ragged.raggedTensor.getValuesDataType()) +
             ").");
    // Scalar values have empty lists on both sides, which compare equal; a field of [8] needs
    // trailing dimensions of [8].
    if (ragged.raggedTensor.getTrailingDimensions() != field.dimensions)
        fail("DatasetInputBindings ragged trailing-dimension mismatch: dataset field '" + field.name +
             "' has per-value shape " + shapeText(field.dimensions) + " but logical RaggedNetworkInput '" + ragged.name +
             "' declares " + shapeText(ragged.raggedTensor.getTrailingDimensions()) + ".");
}

// Requirements are keyed by field id, and emplace() refuses a second one, so a field cannot feed
// two inputs. The descriptor must be present for ragged fields and absent for others;
// validateFieldRequirements() enforces the same pairing.
void insertRequirement(CompiledDatasetInputBindings &result, const DatasetField &field,
                       std::optional<VexaImplementation::RaggedTensorDescriptor> descriptor) {
    if (!result.fieldRequirements.emplace(field.id, DatasetFieldMaterializationRequirement{field.id, std::move(descriptor)})
             .second)
        fail("DatasetInputBindings resolved duplicate dataset field '" + field.name + "'.");
}

// An equal id alone proves little, because another dataset's schema can use the same id for a
// different field. Every member of the field is therefore compared.
bool sameField(const DatasetField &a, const DatasetField &b) {
    return a.id == b.id && a.name == b.name && a.dataType == b.dataType && a.dimensions == b.dimensions && a.kind == b.kind;
}

// Both arguments are strings, so swapping them would still compile: the network input comes first,
// the dataset field second.
void appendTrainingBinding(CompiledDatasetInputBindings &result, const std::string &input, const std::string &field) {
    result.trainingBindings.emplace_back(input, field);
}

}  // namespace

// Either an equal id or an equal name counts as a repeat, since the requirements are keyed by id
// while the training bindings carry names.
void DatasetInputBindings::checkFieldUnbound(const DatasetField &field) const {
    for (const Entry &entry : entries)
        if (entry.field.id == field.id || entry.field.name == field.name)
            fail("DatasetInputBindings contains a duplicate binding for dataset field '" + field.name +
                 "'. Use graph fanout when one field must feed multiple consumers.");
}

// Records the input and the field as they are now. All checks run before the entry is added, so a
// refused call leaves the bindings unchanged. Type and shape are not compared here but in
// compile(), where the batch size is known.
DatasetInputBindings &DatasetInputBindings::bind(const NetworkInput &input, const DatasetField &field) {
    if (!input.isExternal() || input.hasPassThroughSource())
        fail("DatasetInputBindings can bind only external NetworkInput ports: '" + input.getName() + "'.");
    // Ids are compared only with dense entries, because ragged entries hold 0 in networkInputId
    // and would clash with an input whose id is 0. Names are compared with both kinds.
    for (const Entry &entry : entries)
        if ((entry.kind == 0 && entry.networkInputId == input.getId()) || entry.networkInputName == input.getName())
            fail("DatasetInputBindings contains a duplicate binding for network input '" + input.getName() + "'.");
    checkFieldUnbound(field);
    // The values are positional and must follow the member order of Entry. The third one, 0, fills
    // raggedTensorId, which has no meaning for a dense entry.
    entries.push_back(Entry{0, input.getId(), 0, input.getName(), input.getDataType(), input.getDimensions(),
                            input.getDimensionsIncludeBatch(), std::nullopt, field});
    return *this;
}

// The tensor is recognised by its id among the network's ragged inputs, and the logical name comes
// from the matching reference. This is why the ragged form needs the network, while the dense form
// does not.
DatasetInputBindings &DatasetInputBindings::bind(const Network &network, const RaggedTensor &raggedTensor,
                                                 const DatasetField &field) {
    const uint64_t id = raggedTensor.getId();
    std::optional<RaggedNetworkInputReference> found;
    // The loop runs to the end and keeps the last match. compile() refuses a network in which two
    // ragged inputs share a tensor id, so there the match is unique.
    for (const RaggedNetworkInputReference &ragged : network.getExternalRaggedNetworkInputs())
        if (ragged.raggedTensor.getId() == id)
            found = ragged;
    if (!found.has_value())
        fail("DatasetInputBindings ragged input does not belong to the Network being bound.");
    for (const Entry &entry : entries)
        if ((entry.kind == 1 && entry.raggedTensorId == id) || entry.networkInputName == found->name)
            fail("DatasetInputBindings contains a duplicate binding for logical RaggedNetworkInput '" + found->name + "'.");
    checkFieldUnbound(field);
    // For a ragged entry the type and dimensions are those of the values, without a batch
    // dimension. The descriptor must be set, because compile() dereferences it for each entry of
    // kind 1.
    entries.push_back(Entry{1, 0, id, found->name, found->raggedTensor.getValuesDataType(),
                            found->raggedTensor.getTrailingDimensions(), false, found->raggedTensor.getDescriptor(), field});
    return *this;
}

// The network decides what is needed: each logical input must find a field of its own name, while
// fields that no input names are left out. Dense inputs are bound first, then ragged ones, each
// group in name order.
DatasetInputBindings DatasetInputBindings::byExactName(const Network &network, const NamedDataset &dataset) {
    const LogicalNetworkInputs inputs = collectLogicalNetworkInputs(network);
    const DatasetSchema &schema = dataset.getSchema();
    DatasetInputBindings bindings;
    for (const auto &[name, input] : inputs.denseByName) {
        if (!schema.contains(name))
            fail("DatasetInputBindings.byExactName could not find dataset field '" + name +
                 "' required by NetworkInput of the same name.");
        bindings.bind(*input, schema.getField(std::string_view(name)));
    }
    for (const auto &[name, ragged] : inputs.raggedByName) {
        if (!schema.contains(name))
            fail("DatasetInputBindings.byExactName could not find ragged dataset field '" + name +
                 "' required by logical RaggedNetworkInput of the same name.");
        bindings.bind(network, ragged.raggedTensor, schema.getField(std::string_view(name)));
    }
    return bindings;
}

// Keeps the order in which the entries were bound, so the training bindings follow it. The entries
// themselves are not changed, and the same bindings can be compiled again for another batch size.
CompiledDatasetInputBindings DatasetInputBindings::compile(const Network &network, const NamedDataset &dataset,
                                                           uint64_t batchSize) const {
    if (batchSize == 0)
        fail("DatasetInputBindings batch size must be >= 1.");
    const LogicalNetworkInputs inputs = collectLogicalNetworkInputs(network);
    CompiledDatasetInputBindings result;
    std::set<std::string> bound;
    for (const Entry &entry : entries) {
        DatasetField field;
        // getField() throws for an unknown id without naming the field, so its error is replaced
        // by one that does.
        try {
            field = dataset.getSchema().getField(entry.field.id);
        } catch (const std::exception &) {
            fail("DatasetInputBindings field '" + entry.field.name + "' does not belong to the dataset being compiled.");
        }
        if (!sameField(field, entry.field))
            fail("DatasetInputBindings field contract for '" + entry.field.name +
                 "' does not match the dataset being compiled.");
        const std::string &name = entry.networkInputName;
        if (entry.kind == 1) {
            // The name finds the input and the tensor id confirms it. A network that merely reuses
            // the name for another tensor is refused.
            const auto ragged = inputs.raggedByName.find(name);
            if (ragged == inputs.raggedByName.end() || ragged->second.raggedTensor.getId() != entry.raggedTensorId)
                fail("DatasetInputBindings binding for logical RaggedNetworkInput '" + name +
                     "' does not belong to the Network being compiled.");
            const RaggedTensor &tensor = ragged->second.raggedTensor;
            // Compares the input with its record before looking at the field. An input that was
            // changed after binding is refused even if its new type and shape would fit.
            if (!(tensor.getDescriptor() == *entry.raggedDescriptor) || tensor.getValuesDataType() != entry.dataType ||
                tensor.getTrailingDimensions() != entry.dimensions)
                fail("DatasetInputBindings RaggedNetworkInput contract changed after binding: '" + name + "'.");
            validateRaggedBinding(ragged->second, field, batchSize);
            insertRequirement(result, field, tensor.getDescriptor());
        } else {
            // Here the id finds the input and the name confirms it. The values port of a ragged
            // input was left out during collection, so an entry for one fails at this point,
            // although bind() may have accepted it.
            const auto dense = inputs.denseById.find(entry.networkInputId);
            if (dense == inputs.denseById.end() || dense->second->getName() != name)
                fail("DatasetInputBindings binding for NetworkInput '" + name +
                     "' does not belong to the Network being compiled. Physical .values/.offsets ports of a "
                     "RaggedNetworkInput are not dataset endpoints.");
            const NetworkInput &input = *dense->second;
            if (input.getDataType() != entry.dataType || input.getDimensions() != entry.dimensions ||
                input.getDimensionsIncludeBatch() != entry.dimensionsIncludeBatch)
                fail("DatasetInputBindings NetworkInput contract changed after binding: '" + name + "'.");
            validateDenseBinding(input, field, batchSize);
            insertRequirement(result, field, std::nullopt);
        }
        if (!bound.insert(name).second)
            fail("DatasetInputBindings resolved duplicate logical network input '" + name + "'.");
        appendTrainingBinding(result, name, field.name);
    }
    // The entries may cover only part of the network, so completeness is checked last. With inputs
    // "a" and "b" and an entry for "a" alone, the error names "b".
    for (const auto &[name, input] : inputs.denseByName)
        if (bound.count(name) == 0)
            fail("DatasetInputBindings is missing required external NetworkInput '" + name + "'.");
    for (const auto &[name, ragged] : inputs.raggedByName)
        if (bound.count(name) == 0)
            fail("DatasetInputBindings is missing required logical RaggedNetworkInput '" + name + "'.");
    return result;
}

// The list may be partial: an input it does not mention takes the field of its own name. Mappings
// are checked in full before the first field is resolved, so a misspelt input name is reported
// instead of being ignored.
CompiledDatasetInputBindings DatasetInputBindings::compileByName(const Network &network, const NamedDataset &dataset,
                                                                 uint64_t batchSize,
                                                                 const std::vector<TrainingInputBinding> &bindings) {
    if (batchSize == 0)
        fail("DatasetInputBindings batch size must be >= 1.");
    const LogicalNetworkInputs inputs = collectLogicalNetworkInputs(network);
    std::map<std::string, std::string> mapped;
    for (const TrainingInputBinding &binding : bindings) {
        if (!binding.isInitialized())
            fail("Dataset input bindings must all be initialized.");
        const std::string &name = binding.getNetworkInputName();
        if (inputs.denseByName.count(name) == 0 && inputs.raggedByName.count(name) == 0)
            fail("Dataset input binding references unknown logical external network input '" + name +
                 "'. Physical .values/.offsets names of a RaggedNetworkInput are not bindable.");
        // Repeating a mapping is harmless, so "x" to "f" may be listed twice; "x" to "f" and then
        // "x" to "g" is a conflict.
        const auto [position, inserted] = mapped.emplace(name, binding.getBatchInputName());
        if (!inserted && position->second != binding.getBatchInputName())
            fail("Dataset input bindings contain conflicting mappings for network input '" + name + "'.");
    }
    const DatasetSchema &schema = dataset.getSchema();
    std::set<std::string> usedFields;
    // The return type is spelled out so that the lambda gives a reference into the schema; a
    // deduced type would copy the field. usedFields is shared by the dense and ragged loops below,
    // which makes a field usable once across both.
    auto resolve = [&](const std::string &inputName) -> const DatasetField & {
        const auto found = mapped.find(inputName);
        const std::string fieldName = found == mapped.end() ? inputName : found->second;
        if (!schema.contains(fieldName))
            fail("Dataset does not contain field '" + fieldName + "' required by logical external network input '" +
                 inputName + "'.");
        // A mapping can collide with the fallback. With inputs "a" and "b" and only "a" mapped to
        // field "b", input "a" takes that field, then "b" falls back to its own name and fails
        // here.
        if (!usedFields.insert(fieldName).second)
            fail("Dataset field '" + fieldName +
                 "' is bound to more than one logical external network input. Use graph fanout from one input instead.");
        return schema.getField(std::string_view(fieldName));
    };
    CompiledDatasetInputBindings result;
    // The result lists dense inputs in name order, then ragged ones, regardless of the order of
    // the given mappings.
    for (const auto &[name, input] : inputs.denseByName) {
        const DatasetField &field = resolve(name);
        validateDenseBinding(*input, field, batchSize);
        appendTrainingBinding(result, name, field.name);
        insertRequirement(result, field, std::nullopt);
    }
    for (const auto &[name, ragged] : inputs.raggedByName) {
        const DatasetField &field = resolve(name);
        validateRaggedBinding(ragged, field, batchSize);
        appendTrainingBinding(result, name, field.name);
        insertRequirement(result, field, ragged.raggedTensor.getDescriptor());
    }
    return result;
}

}  // namespace Vexa
