// See Tensor.h.
#include "DeepLearning/Api/Tensor/Tensor.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/TensorElementSize.h"
#include "Utilities/Expression/Serialization/DataTypeJson.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>

namespace Vexa {

using VexaImplementation::DataType;

// Shared by the whole process. Only the constructor taking a data type draws from it; a
// default-constructed tensor keeps id 0, so placeholders compare equal to each other and differ
// from constructed tensors.
std::atomic<uint64_t> Tensor::nextId{10000};

Tensor::Tensor(DataType dataType, const std::vector<uint64_t> &dimensions)
    : id(nextId.fetch_add(1, std::memory_order_seq_cst)), dataType(dataType), dimensions(dimensions), initialized(true) {
    originalId = id;
    // The first dimension may be 0: some layers declare an empty leading axis that a batch fills.
    for (size_t i = 1; i < dimensions.size(); ++i)
        VEXA_CHECK(dimensions[i] != 0);
}

bool Tensor::dataTypeValid(DataType dataType) {
    const int32_t code = static_cast<int32_t>(dataType);
    // A range test on the numeric codes, so it depends on the enumerators' values and not on a
    // list of types.
    return code >= static_cast<int32_t>(DataType::FP16) && code <= static_cast<int32_t>(DataType::BF16);
}

uint64_t Tensor::elementSizeInBytes(DataType dataType) {
    if (dataType == DataType::TF32)
        VEXA_UNREACHABLE();
    return VexaImplementation::checkedWholeByteElementSizeBytes(dataType, "Vexa::Tensor");
}

uint64_t Tensor::getTotalSizeInBytes() const {
    uint64_t elements = 1;
    // getDimensions() also makes the initialisation check. Dimensions [3 4] of fp32 give 12 * 4 =
    // 48 bytes; a leading 0 gives 0.
    for (uint64_t dimension : getDimensions())
        elements *= dimension;
    return elements * elementSizeInBytes(dataType);
}

std::string Tensor::getDescriptorString() const {
    VEXA_CHECK(initialized);
    return VexaImplementation::TensorDescriptor(dataType, dimensions).toString();
}

void Tensor::reshape(const std::vector<uint64_t> &newDimensions) {
    VEXA_CHECK(initialized);
    uint64_t oldNumElements = 1;
    for (uint64_t dimension : dimensions)
        oldNumElements *= dimension;
    uint64_t newNumElements = 1;
    for (uint64_t dimension : newDimensions)
        newNumElements *= dimension;
    // [3 4] may become [2 6], as both hold 12 elements. No dimensions count as 1 element, so [1]
    // and [] are interchangeable.
    VEXA_CHECK(oldNumElements == newNumElements);
    dimensions = newDimensions;
}

nlohmann::json Tensor::architectureJson() const {
    // Writes the current id, not originalId: a tensor saved as 10003 and loaded as 10050 is saved
    // again as 10050.
    return nlohmann::json{
        {"version", "1.0.0"}, {"id", getId()}, {"dimensions", getDimensions()}, {"data_type", dataTypeToJson(dataType)}};
}

nlohmann::json Tensor::serialize(vexa_file::TarWriter &) const { return architectureJson(); }

Tensor Tensor::deserialize(const nlohmann::json &j, vexa_file::TarReader *) {
    const std::string version = j.at("version").get<std::string>();
    if (version != "1.0.0")
        throw std::runtime_error("Unsupported version in Tensor::deserialize: " + version);
    const uint64_t savedId = VexaImplementation::checkedJsonMember<uint64_t>(j, "id", "Saved tensor document");
    const std::vector<uint64_t> dimensions =
        VexaImplementation::checkedJsonIntegerList<uint64_t>(j, "dimensions", "Saved tensor document");
    // The constructor's rule, tested first so that a bad document raises an exception quoting its
    // dimensions: [0 4] passes, [4 0] throws.
    for (size_t i = 1; i < dimensions.size(); ++i)
        if (dimensions[i] == 0)
            throw std::runtime_error(
                "Saved tensor document field 'dimensions' may hold 0 only as its first dimension, got " +
                j.at("dimensions").dump() + ".");
    Tensor tensor(dataTypeFromJson(j.at("data_type")), dimensions);
    // Replaces the new id the constructor put here. Loading one document twice gives unequal
    // tensors with the same originalId.
    tensor.originalId = savedId;
    return tensor;
}

nlohmann::json dataTypeToJson(DataType dataType) { return VexaImplementation::dataTypeJsonName(dataType); }

DataType dataTypeFromJson(const nlohmann::json &value) {
    // A non-string is dumped to text, so the number 10 is looked up as "10" and rejected by name
    // instead of failing in the JSON library's type conversion.
    return VexaImplementation::dataTypeFromJsonName(value.is_string() ? value.get<std::string>() : value.dump());
}

}  // namespace Vexa
