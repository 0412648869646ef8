// Storage data types, derived sizes, lookups and equality of the dataset layout.
#include "Utilities/Data/Storage/DatasetLayout.h"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

using VexaImplementation::DataType;

namespace {

// Supplies the size arithmetic, type names and lookups on which the dataset layout rests. Byte
// sizes come from one element-size table multiplied through the shape with overflow checks, and
// the tensor and source specs derive their step, value and window sizes from those functions. The
// constructors funnel into one that stores the specs and validates them. Unsupported types, bad
// shapes and unknown names are reported by exceptions.
[[noreturn]] void throwUnsupportedValue(DataType dataType) {
    throw std::runtime_error("Unsupported dataset storage data type value: " +
                             std::to_string(static_cast<int32_t>(dataType)));
}

// Scans in order, so the first of several equal names wins. The reference points into the vector
// and is invalid once that vector is destroyed or reallocated.
template <typename Spec>
const Spec &findByName(const std::vector<Spec> &specs, std::string_view name, const char *what) {
    for (const Spec &spec : specs)
        if (spec.name == name)
            return spec;
    throw std::runtime_error(std::string(what) + std::string(name));
}

}  // namespace

// Never returns 0, so callers may divide by the result; a type without a case throws.
uint64_t checkedWholeByteElementSizeBytes(DataType dataType) {
    switch (dataType) {
        case DataType::INT8:
        case DataType::UINT8:
        case DataType::BOOLEAN:
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2:
            return 1;
        case DataType::FP16:
        case DataType::BF16:
        case DataType::INT16:
        case DataType::UINT16:
            return 2;
        case DataType::FP32:
        case DataType::INT32:
        case DataType::UINT32:
            return 4;
        case DataType::FP64:
        case DataType::INT64:
        case DataType::UINT64:
            return 8;
        default:
            throwUnsupportedValue(dataType);
    }
}

// Depends on the enum's numeric order: whatever lies between INT8 and UINT64 counts as an integer,
// so a new type placed in that range would too.
bool isDatasetIntegerDataType(DataType dataType) {
    const int32_t code = static_cast<int32_t>(dataType);
    return code >= static_cast<int32_t>(DataType::INT8) && code <= static_cast<int32_t>(DataType::UINT64);
}

// Size of a complete tensor: shape [16,4] in fp32 is 64 elements or 256 bytes. An empty shape is
// refused here, unlike in expectedOptionalShapeNumBytes.
uint64_t expectedNumBytes(const std::vector<uint64_t> &shape, DataType dataType, std::string_view name) {
    const uint64_t elementBytes = checkedWholeByteElementSizeBytes(dataType);
    const std::string quoted = "'" + std::string(name) + "'";
    if (shape.empty())
        throw std::runtime_error("DatasetLayout tensor " + quoted + " has empty shape.");
    uint64_t count = 1;
    for (uint64_t dimension : shape) {
        if (dimension == 0)
            throw std::runtime_error("DatasetLayout tensor " + quoted + " has a zero dimension.");
        // Checked at each factor, since a product that wrapped midway could end up looking like a
        // small valid size.
        count = checkedMul(count, dimension, "shape for tensor " + quoted);
    }
    return checkedMul(count, elementBytes, "bytes for tensor " + quoted);
}

// An empty shape means a single element because the product starts at 1: [] in int64 is 8 bytes
// and [3] in fp32 is 12. Zero dimensions still throw, so the result is at least 1.
uint64_t expectedOptionalShapeNumBytes(const std::vector<uint64_t> &shape, DataType dataType, std::string_view name) {
    const uint64_t elementBytes = checkedWholeByteElementSizeBytes(dataType);
    const std::string quoted = "'" + std::string(name) + "'";
    uint64_t count = 1;
    for (uint64_t dimension : shape) {
        if (dimension == 0)
            throw std::runtime_error("DatasetLayout source " + quoted + " has a zero step dimension.");
        count = checkedMul(count, dimension, "step shape for source " + quoted);
    }
    return checkedMul(count, elementBytes, "bytes for source " + quoted);
}

// Each name returned here is accepted by dataTypeFromString, so the two must be changed together.
std::string dataTypeToString(DataType dataType) {
    switch (dataType) {
        case DataType::FP16: return "fp16";
        case DataType::FP32: return "fp32";
        case DataType::FP64: return "fp64";
        case DataType::INT8: return "int8";
        case DataType::INT16: return "int16";
        case DataType::INT32: return "int32";
        case DataType::INT64: return "int64";
        case DataType::UINT8: return "uint8";
        case DataType::UINT16: return "uint16";
        case DataType::UINT32: return "uint32";
        case DataType::UINT64: return "uint64";
        case DataType::BOOLEAN: return "boolean";
        case DataType::FP8_E4M3: return "fp8_e4m3";
        case DataType::FP8_E5M2: return "fp8_e5m2";
        case DataType::BF16: return "bf16";
        default: throwUnsupportedValue(dataType);
    }
}

// Matches the exact lowercase spelling. Both "bool" and "boolean" are read as BOOLEAN, but
// dataTypeToString gives back "boolean", so a round trip can change the text.
DataType dataTypeFromString(std::string_view text) {
    // Built once on first use; never changed afterwards, so concurrent lookups need no lock.
    static const std::unordered_map<std::string_view, DataType> names = {
        {"fp16", DataType::FP16},       {"fp32", DataType::FP32},         {"fp64", DataType::FP64},
        {"int8", DataType::INT8},       {"int16", DataType::INT16},       {"int32", DataType::INT32},
        {"int64", DataType::INT64},     {"uint8", DataType::UINT8},       {"uint16", DataType::UINT16},
        {"uint32", DataType::UINT32},   {"uint64", DataType::UINT64},     {"boolean", DataType::BOOLEAN},
        {"bool", DataType::BOOLEAN},    {"fp8_e4m3", DataType::FP8_E4M3}, {"fp8_e5m2", DataType::FP8_E5M2},
        {"bf16", DataType::BF16},
    };
    const auto found = names.find(text);
    if (found == names.end())
        throw std::runtime_error("Unsupported dataset storage data type string: " + std::string(text));
    return found->second;
}

// Writes no spaces, as in "[16,4]"; an empty shape gives "[]".
std::string shapeToString(const std::vector<uint64_t> &shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i != 0)
            text += ',';
        text += std::to_string(shape[i]);
    }
    text += ']';
    return text;
}

// Size of one ragged value, where an empty value_shape stands for a scalar.
uint64_t DatasetLayout::RaggedTensorSpec::valueNumBytes() const {
    return expectedOptionalShapeNumBytes(value_shape, data_type, name);
}

// Derives the count from the stored bytes: 48 bytes of fp32 values with shape [3] hold 48 / 12 = 4
// values, and no bytes give 0.
uint64_t DatasetLayout::RaggedTensorSpec::storedValueCount() const {
    const uint64_t valueBytes = valueNumBytes();
    // The divisor cannot be zero, as zero dimensions throw earlier. Without this test, 50 bytes at
    // 12 per value would silently count as 4 and drop two bytes.
    if (values_num_bytes % valueBytes != 0)
        throw std::runtime_error("DatasetLayout ragged tensor '" + name + "' storage is not value aligned.");
    return values_num_bytes / valueBytes;
}

// Leaves out values_num_bytes, so specs that differ only in how much data they store still compare
// equal.
bool DatasetLayout::RaggedTensorSpec::contractEquals(const RaggedTensorSpec &other) const {
    return name == other.name && data_type == other.data_type && value_shape == other.value_shape &&
           source == other.source && index_data_type == other.index_data_type &&
           reference_offset_bytes == other.reference_offset_bytes && reference_num_bytes == other.reference_num_bytes;
}

// Bytes from one step to the next in the source; an empty step_shape means one element per step.
uint64_t DatasetLayout::WindowedTensorSourceSpec::stepNumBytes() const {
    return expectedOptionalShapeNumBytes(step_shape, data_type, name);
}

uint64_t DatasetLayout::WindowedTensorSourceSpec::keyNumBytes() const {
    return checkedWholeByteElementSizeBytes(key_data_type);
}

// Compares just the name and the element, step and key formats; a difference in another field does
// not make the contracts unequal.
bool DatasetLayout::WindowedTensorSourceSpec::contractEquals(const WindowedTensorSourceSpec &other) const {
    return name == other.name && data_type == other.data_type && step_shape == other.step_shape &&
           key_data_type == other.key_data_type;
}

// The window reader also uses this as the distance from the start of a reference to its index.
uint64_t DatasetLayout::WindowedTensorSpec::keyNumBytes() const { return checkedWholeByteElementSizeBytes(key_data_type); }

uint64_t DatasetLayout::WindowedTensorSpec::indexNumBytes() const {
    return checkedWholeByteElementSizeBytes(index_data_type);
}

// The first dimension counts steps, so [16,4] has length 16. Only an empty shape is refused here;
// a zero dimension is caught by outputNumBytes.
uint64_t DatasetLayout::WindowedTensorSpec::windowLength() const {
    if (shape.empty())
        throw std::runtime_error("DatasetLayout windowed tensor '" + name + "' has empty shape.");
    return shape[0];
}

// Drops the step dimension: [16,4] gives [4], and [16] gives an empty list, meaning scalar steps.
// The empty test must come first, since begin() + 1 would otherwise pass the end.
std::vector<uint64_t> DatasetLayout::WindowedTensorSpec::sourceStepDimensions() const {
    if (shape.empty())
        throw std::runtime_error("DatasetLayout windowed tensor '" + name + "' has empty shape.");
    return std::vector<uint64_t>(shape.begin() + 1, shape.end());
}

// Uses the variant that accepts an empty shape because one-dimensional windows have no step
// dimensions. Multiplied by windowLength() it equals outputNumBytes(): for [16,4] in fp32, 16
// steps of 16 bytes make 256.
uint64_t DatasetLayout::WindowedTensorSpec::sourceStepNumBytes() const {
    return expectedOptionalShapeNumBytes(sourceStepDimensions(), data_type, name);
}

uint64_t DatasetLayout::WindowedTensorSpec::outputNumBytes() const { return expectedNumBytes(shape, data_type, name); }

// Delegates with empty lists, so this shorter form passes through the same validation as the full
// one.
DatasetLayout::DatasetLayout(uint64_t record_size_bytes, std::vector<TensorSpec> tensors)
    : DatasetLayout(record_size_bytes, std::move(tensors), {}, {}, {}) {}

DatasetLayout::DatasetLayout(uint64_t record_size_bytes, std::vector<TensorSpec> tensors,
                             std::vector<WindowedTensorSourceSpec> window_sources,
                             std::vector<WindowedTensorSpec> windowed_tensors)
    : DatasetLayout(record_size_bytes, std::move(tensors), std::move(window_sources), std::move(windowed_tensors), {}) {}

// In each initializer the name outside the parentheses is the member and the one inside is the
// parameter, which is why record_size_bytes can appear as both.
DatasetLayout::DatasetLayout(uint64_t record_size_bytes, std::vector<TensorSpec> tensors,
                             std::vector<WindowedTensorSourceSpec> window_sources,
                             std::vector<WindowedTensorSpec> windowed_tensors,
                             std::vector<RaggedTensorSpec> ragged_tensors)
    : record_size_bytes(record_size_bytes),
      tensorSpecs(std::move(tensors)),
      windowSourceSpecs(std::move(window_sources)),
      windowedTensorSpecs(std::move(windowed_tensors)),
      raggedTensorSpecs(std::move(ragged_tensors)) {
    // Runs once all the spec lists are in place, so a new member must be initialized above to be
    // visible to it.
    validate();
}

// A single affine tensor is enough. The window reader relies on this to decide whether a row must
// be resolved to a segment, and an empty list gives false.
bool DatasetLayout::hasAffineWindowedTensors() const {
    for (const WindowedTensorSpec &spec : windowedTensorSpecs)
        if (spec.reference_mode == WindowedTensorReferenceMode::Affine)
            return true;
    return false;
}

// Not the opposite of the affine test: the mode is set per tensor, so both can be true, or both
// false without windowed tensors.
bool DatasetLayout::hasIndexedWindowedTensors() const {
    for (const WindowedTensorSpec &spec : windowedTensorSpecs)
        if (spec.reference_mode == WindowedTensorReferenceMode::Indexed)
            return true;
    return false;
}

// Throws for an unknown name instead of returning a default. The reference is into this layout, so
// it must not outlive it.
const DatasetLayout::TensorSpec &DatasetLayout::tensor(std::string_view name) const {
    return findByName(tensorSpecs, name, "DatasetLayout tensor not found: ");
}

const DatasetLayout::RaggedTensorSpec &DatasetLayout::raggedTensor(std::string_view name) const {
    return findByName(raggedTensorSpecs, name, "DatasetLayout ragged tensor not found: ");
}

const DatasetLayout::WindowedTensorSourceSpec &DatasetLayout::windowedTensorSource(std::string_view name) const {
    return findByName(windowSourceSpecs, name, "DatasetLayout window source not found: ");
}

// Searches by the tensor's own name, not by the source it reads from, which windowedTensorSource
// looks up.
const DatasetLayout::WindowedTensorSpec &DatasetLayout::windowedTensor(std::string_view name) const {
    return findByName(windowedTensorSpecs, name, "DatasetLayout windowed tensor not found: ");
}
