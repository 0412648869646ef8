/*
 * Maps element types to their JSON names and back through one table, searched from the top in both
 * directions, so a type written under a name reads back as the same type. The nlohmann_json hooks
 * at the end go through the same two lookups, which throw for a type or name the table lacks.
 */
#include "Utilities/Expression/Serialization/DataTypeJson.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace VexaImplementation {
namespace {

// The count must equal the number of rows: a larger one would compile and value-initialise the
// rest, adding an empty name for type code 0.
constexpr std::array<std::pair<DataType, std::string_view>, 16> kDataTypeJsonNames{{
    {DataType::BOOLEAN, "boolean"},
    {DataType::INT8, "int8"},
    {DataType::UINT8, "uint8"},
    {DataType::INT16, "int16"},
    {DataType::UINT16, "uint16"},
    {DataType::INT32, "int32"},
    {DataType::UINT32, "uint32"},
    {DataType::INT64, "int64"},
    {DataType::UINT64, "uint64"},
    {DataType::FP16, "fp16"},
    {DataType::FP32, "fp32"},
    {DataType::FP64, "fp64"},
    {DataType::BF16, "bf16"},
    {DataType::TF32, "tf32"},
    {DataType::FP8_E4M3, "fp8_e4m3"},
    {DataType::FP8_E5M2, "fp8_e5m2"},
}};

}  // namespace

std::string dataTypeJsonName(DataType dataType) {
    for (const auto &[type, name] : kDataTypeJsonNames)
        if (type == dataType)
            return std::string(name);
    throw std::runtime_error("Cannot serialize unknown data type code " + std::to_string(static_cast<int32_t>(dataType)) +
                             ".");
}

DataType dataTypeFromJsonName(const std::string &name) {
    for (const auto &[type, knownName] : kDataTypeJsonNames)
        if (knownName == name)
            return type;
    // Reached when no row matched; the separator is skipped before the first name, giving
    // "boolean, int8, ...".
    std::string known;
    for (const auto &[type, knownName] : kDataTypeJsonNames)
        known += (known.empty() ? "" : ", ") + std::string(knownName);
    throw std::runtime_error("Unknown data type name '" + name + "' in serialized JSON. Known names are " + known + ".");
}

void to_json(nlohmann::json &json, const DataType &dataType) { json = dataTypeJsonName(dataType); }

void from_json(const nlohmann::json &json, DataType &dataType) {
    dataType = dataTypeFromJsonName(json.get<std::string>());
}

}  // namespace VexaImplementation
