// The JSON names of element types ("boolean", "fp32", ...) in saved definitions and kernel objects.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

#include <nlohmann/json.hpp>

#include <string>

namespace VexaImplementation {

/// "boolean", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "fp16", "fp32",
/// "fp64", "bf16", "tf32", "fp8_e4m3", "fp8_e5m2". A value outside the enumeration throws
/// std::runtime_error: writing it under some other type's name would silently change the file.
std::string dataTypeJsonName(DataType dataType);

/// The type of a JSON name, exact and case-sensitive. An unknown name throws std::runtime_error
/// "Unknown data type name '<name>' in serialized JSON." listing the known names: a typo in a saved
/// file must not quietly turn into another type.
DataType dataTypeFromJsonName(const std::string &name);

/// nlohmann_json conversions (found by argument-dependent lookup). Reading needs a JSON string; other
/// JSON types fail with the JSON library's type error.
void to_json(nlohmann::json &json, const DataType &dataType);
void from_json(const nlohmann::json &json, DataType &dataType);

}  // namespace VexaImplementation
