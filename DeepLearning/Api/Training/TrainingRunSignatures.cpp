// Comparing and printing training-run signatures.
#include "DeepLearning/Api/Training/TrainingRunSignatures.h"

#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <set>
#include <unordered_map>

namespace Vexa {

namespace {

// The names are left out because signaturesCompatible has already paired the two items by name.
// The batch flag counts: [32,8] with the batch included is a different shape from [32,8] without
// it.
bool sameInputItem(const TrainingRunInputSignature &a, const TrainingRunInputSignature &b) {
    return a.dimensions == b.dimensions && a.dataType == b.dataType && a.dimensionsIncludeBatch == b.dimensionsIncludeBatch;
}

bool sameOutputItem(const TrainingRunOutputSignature &a, const TrainingRunOutputSignature &b) {
    return a.dimensions == b.dimensions && a.dataType == b.dataType;
}

// Order-independent comparison of two lists keyed by name; a name repeated in either list makes
// them incompatible, since a lookup by name could not tell the items apart.
template <typename Item, typename SameItem>
bool signaturesCompatible(const std::vector<Item> &a, const std::vector<Item> &b, SameItem sameItem) {
    // With equal sizes and no repeated name on either side, finding each name of b in a is enough
    // to prove that both lists hold the same names, so no second pass from a to b is needed.
    if (a.size() != b.size())
        return false;
    // The map points into a instead of copying its items, which holds as long as a is not changed
    // during the call.
    std::unordered_map<std::string, const Item *> byName;
    for (const Item &item : a)
        if (!byName.emplace(item.name, &item).second)
            return false;
    std::set<std::string> seen;
    for (const Item &item : b) {
        // Without this test a = {x, y} and b = {x, x} would pass: the sizes agree and both x items
        // of b find a partner, while y is never looked for.
        if (!seen.insert(item.name).second)
            return false;
        const auto found = byName.find(item.name);
        if (found == byName.end() || !sameItem(*found->second, item))
            return false;
    }
    return true;
}

// Items are written in list order, so two compatible lists in different orders give different
// texts; compare signatures with the functions above, not by their text. writeItem appends what
// follows the element type.
template <typename Item, typename WriteItem>
std::string signatureText(const std::vector<Item> &signature, WriteItem writeItem) {
    std::string text = "{";
    for (size_t i = 0; i < signature.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += signature[i].name + ":" + dimensionsToString(signature[i].dimensions) + ":" + signature[i].dataType;
        writeItem(text, signature[i]);
    }
    return text + "}";
}

// The result points into the caller's vector and becomes invalid once that vector grows or is
// destroyed.
template <typename Item>
const Item *findByName(const std::vector<Item> &signature, const std::string &name) {
    for (const Item &item : signature)
        if (item.name == name)
            return &item;
    return nullptr;
}

}  // namespace

std::vector<TrainingRunInputSignature> collectNetworkInputSignature(const std::shared_ptr<Network> &network) {
    std::vector<TrainingRunInputSignature> signature;
    if (network == nullptr)
        return signature;
    for (const std::shared_ptr<Layer> &layer : network->getLayers()) {
        const auto input = std::dynamic_pointer_cast<NetworkInput>(layer);
        if (input == nullptr)
            continue;
        // The values are matched to the struct's fields by position, so their order here must
        // follow the declaration: name, dimensions, data type, batch flag.
        signature.push_back({input->getName(), input->getDimensions(),
                             VexaImplementation::TensorDescriptor::getElementTypeName(input->getDataType()),
                             input->getDimensionsIncludeBatch()});
    }
    return signature;
}

std::vector<TrainingRunOutputSignature> collectNetworkOutputSignature(const std::shared_ptr<Network> &network) {
    std::vector<TrainingRunOutputSignature> signature;
    if (network == nullptr)
        return signature;
    for (const std::shared_ptr<Layer> &layer : network->getLayers()) {
        const auto output = std::dynamic_pointer_cast<NetworkOutput>(layer);
        // An output layer that is not external is left out, so the result can be shorter than the
        // network's list of output layers.
        if (output == nullptr || !output->isExternal())
            continue;
        // The feature output is preferred and the feature input is the fallback. A layer that has
        // neither is skipped without an error.
        std::optional<Tensor> exported = output->getFeatureOutput();
        if (!exported.has_value())
            exported = output->getFeatureInput();
        if (!exported.has_value())
            continue;
        // Checked before the dimensions and element type are read from the tensor.
        VEXA_CHECK(exported->isInitialized());
        signature.push_back({output->getName(), exported->getDimensions(),
                             VexaImplementation::TensorDescriptor::getElementTypeName(exported->getDataType())});
    }
    return signature;
}

bool inputSignaturesCompatible(const std::vector<TrainingRunInputSignature> &a, const std::vector<TrainingRunInputSignature> &b) {
    return signaturesCompatible(a, b, sameInputItem);
}

bool outputSignaturesCompatible(const std::vector<TrainingRunOutputSignature> &a,
                                const std::vector<TrainingRunOutputSignature> &b) {
    return signaturesCompatible(a, b, sameOutputItem);
}

std::string inputSignatureToString(const std::vector<TrainingRunInputSignature> &signature) {
    return signatureText(signature, [](std::string &text, const TrainingRunInputSignature &item) {
        text += item.dimensionsIncludeBatch ? ":batch_included" : ":batch_excluded";
    });
}

// Outputs carry no batch flag, so the writer adds nothing and an item ends with its element type.
std::string outputSignatureToString(const std::vector<TrainingRunOutputSignature> &signature) {
    return signatureText(signature, [](std::string &, const TrainingRunOutputSignature &) {});
}

const TrainingRunInputSignature *findInputSignatureItem(const std::vector<TrainingRunInputSignature> &signature,
                                                        const std::string &name) {
    return findByName(signature, name);
}

const TrainingRunOutputSignature *findOutputSignatureItem(const std::vector<TrainingRunOutputSignature> &signature,
                                                          const std::string &name) {
    return findByName(signature, name);
}

// An empty list leaves the loop unentered and gives "[]"; the comma is written before an element,
// which leaves none trailing.
std::string dimensionsToString(const std::vector<uint64_t> &dimensions) {
    std::string text = "[";
    for (size_t i = 0; i < dimensions.size(); ++i) {
        if (i > 0)
            text += ",";
        text += std::to_string(dimensions[i]);
    }
    return text + "]";
}

}  // namespace Vexa
