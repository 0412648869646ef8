// The record layout of a dataset: dense tensors, ragged tensors, window sources and windowed tensors.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Data/CheckedArithmetic.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// One fixed-size binary record per example, and everything an example refers to outside it. A
/// plain value: copies copy every list. Lists keep the order they were given in; lookups, checks and
/// record packing walk them in that order. Every size helper is overflow-checked.
class DatasetLayout {
   public:
    using DataType = VexaImplementation::DataType;

    static constexpr const char *FORMAT = "vexa.dataset.v1";

    /// A dense tensor stored inside the record.
    struct TensorSpec {
        std::string name;
        DataType data_type = DataType::UINT8;
        std::vector<uint64_t> shape;
        uint64_t offset_bytes = 0;
        uint64_t num_bytes = 0;

        bool operator==(const TensorSpec &other) const = default;
    };

    /// A tensor whose examples hold a variable number of logical values of shape `value_shape`; the
    /// record holds a 16-byte {start_value, value_count} reference.
    struct RaggedTensorSpec {
        std::string name;
        DataType data_type = DataType::UINT8;
        std::vector<uint64_t> value_shape;
        uint64_t reference_offset_bytes = 0;
        uint64_t reference_num_bytes = 16;
        std::optional<std::string> file;
        uint64_t values_num_bytes = 0;
        std::optional<std::string> source;
        DataType index_data_type = DataType::INT64;

        /// Bytes of one logical value.
        uint64_t valueNumBytes() const;
        /// Logical values in the value storage; throws when the storage is not value aligned.
        uint64_t storedValueCount() const;
        bool operator==(const RaggedTensorSpec &other) const = default;
        /// Equality without the storage fields (`file`, `values_num_bytes`).
        bool contractEquals(const RaggedTensorSpec &other) const;
    };

    /// One keyed sequence of steps inside a window source file.
    struct WindowedTensorSourceSequence {
        std::string key_hex;
        int64_t start_index = 0;
        int64_t end_index_exclusive = 0;
        uint64_t offset_bytes = 0;
        uint64_t num_steps = 0;
        uint64_t num_bytes = 0;

        bool operator==(const WindowedTensorSourceSequence &other) const = default;
    };

    /// A window source: one file of keyed sequences of equally shaped steps.
    struct WindowedTensorSourceSpec {
        std::string name;
        DataType data_type = DataType::UINT8;
        std::vector<uint64_t> step_shape;
        DataType key_data_type = DataType::INT64;
        std::optional<std::string> file;
        uint64_t num_bytes = 0;
        std::vector<WindowedTensorSourceSequence> sequences;

        uint64_t stepNumBytes() const;
        uint64_t keyNumBytes() const;
        bool operator==(const WindowedTensorSourceSpec &other) const = default;
        /// Equality without the storage fields (`file`, `num_bytes`, `sequences`).
        bool contractEquals(const WindowedTensorSourceSpec &other) const;
    };

    enum class WindowedTensorReferenceMode : uint32_t { Indexed = 0, Affine = 1 };

    /// A window of consecutive steps of one source, per example.
    struct WindowedTensorSpec {
        std::string name;
        std::string source;
        DataType data_type = DataType::UINT8;
        std::vector<uint64_t> shape;
        DataType key_data_type = DataType::INT64;
        DataType index_data_type = DataType::INT64;
        double pad_value = 0.0;
        std::optional<std::string> mask_name;
        WindowedTensorReferenceMode reference_mode = WindowedTensorReferenceMode::Indexed;
        uint64_t reference_offset_bytes = 0;
        uint64_t reference_num_bytes = 0;

        uint64_t keyNumBytes() const;
        uint64_t indexNumBytes() const;
        uint64_t windowLength() const;
        std::vector<uint64_t> sourceStepDimensions() const;
        uint64_t sourceStepNumBytes() const;
        uint64_t outputNumBytes() const;
        /// All eleven members; `pad_value` as a floating-point number (NaN never equal).
        bool operator==(const WindowedTensorSpec &other) const = default;
        bool contractEquals(const WindowedTensorSpec &other) const { return *this == other; }
    };

    // The inputs of fromTensorShapes.
    struct TensorShape {
        TensorShape(std::string name, std::vector<uint64_t> shape, DataType data_type)
            : name(std::move(name)), shape(std::move(shape)), data_type(data_type) {}
        std::string name;
        std::vector<uint64_t> shape;
        DataType data_type;
    };
    struct RaggedTensorShape {
        RaggedTensorShape(std::string name, std::vector<uint64_t> value_shape, DataType data_type)
            : name(std::move(name)), value_shape(std::move(value_shape)), data_type(data_type) {}
        std::string name;
        std::vector<uint64_t> value_shape;
        DataType data_type;
    };
    struct RaggedWindowedTensorShape {
        RaggedWindowedTensorShape(std::string name, std::string source, DataType index_data_type)
            : name(std::move(name)), source(std::move(source)), index_data_type(index_data_type) {}
        std::string name;
        std::string source;
        DataType index_data_type;
    };
    struct WindowedTensorSourceShape {
        WindowedTensorSourceShape(std::string name, std::vector<uint64_t> step_shape, DataType data_type,
                                  DataType key_data_type)
            : name(std::move(name)), step_shape(std::move(step_shape)), data_type(data_type), key_data_type(key_data_type) {}
        std::string name;
        std::vector<uint64_t> step_shape;
        DataType data_type;
        DataType key_data_type;
    };
    struct WindowedTensorShape {
        WindowedTensorShape(std::string name, std::vector<uint64_t> shape, std::string source, DataType index_data_type,
                            double pad_value, std::optional<std::string> mask_name,
                            WindowedTensorReferenceMode reference_mode)
            : name(std::move(name)),
              shape(std::move(shape)),
              source(std::move(source)),
              index_data_type(index_data_type),
              pad_value(pad_value),
              mask_name(std::move(mask_name)),
              reference_mode(reference_mode) {}
        std::string name;
        std::vector<uint64_t> shape;
        std::string source;
        DataType index_data_type;
        double pad_value;
        std::optional<std::string> mask_name;
        WindowedTensorReferenceMode reference_mode;
    };

    /// The empty, unvalidated layout.
    DatasetLayout() = default;
    /// The validating constructors: the lists are moved in, then validate() runs.
    DatasetLayout(uint64_t record_size_bytes, std::vector<TensorSpec> tensors);
    DatasetLayout(uint64_t record_size_bytes, std::vector<TensorSpec> tensors,
                  std::vector<WindowedTensorSourceSpec> window_sources, std::vector<WindowedTensorSpec> windowed_tensors);
    DatasetLayout(uint64_t record_size_bytes, std::vector<TensorSpec> tensors,
                  std::vector<WindowedTensorSourceSpec> window_sources, std::vector<WindowedTensorSpec> windowed_tensors,
                  std::vector<RaggedTensorSpec> ragged_tensors);

    /// A packed, valid layout: dense tensors from byte 0, then indexed window references, then one
    /// 16-byte reference per ragged tensor (plain ones first), with no padding.
    static DatasetLayout fromTensorShapes(const std::vector<TensorShape> &tensors,
                                          const std::vector<WindowedTensorSourceShape> &window_sources,
                                          const std::vector<WindowedTensorShape> &windowed_tensors,
                                          const std::vector<RaggedTensorShape> &ragged_tensors,
                                          const std::vector<RaggedWindowedTensorShape> &source_ragged_tensors);
    static DatasetLayout fromTensorShapes(const std::vector<TensorShape> &tensors);
    static DatasetLayout fromTensorShapes(const std::vector<TensorShape> &tensors,
                                          const std::vector<RaggedTensorShape> &ragged_tensors);
    static DatasetLayout fromTensorShapes(const std::vector<TensorShape> &tensors,
                                          const std::vector<WindowedTensorSourceShape> &window_sources,
                                          const std::vector<WindowedTensorShape> &windowed_tensors);
    static DatasetLayout fromTensorShapes(const std::vector<TensorShape> &tensors,
                                          const std::vector<WindowedTensorSourceShape> &window_sources,
                                          const std::vector<WindowedTensorShape> &windowed_tensors,
                                          const std::vector<RaggedTensorShape> &ragged_tensors);

    /// Throws std::runtime_error for the first rule the layout breaks.
    void validate() const;
    /// Called on the manifest's layout: `requested` must place every entry at the same bytes with
    /// the same types and shapes (storage fields are not compared; entries are paired by name).
    void validateRequestedLayoutExact(const DatasetLayout &requested) const;

    /// The layout layer of the manifest document (validates first).
    nlohmann::json toJson() const;
    /// A validated layout from a manifest document; keys of the dataset layer are ignored.
    static DatasetLayout fromJson(const nlohmann::json &json);
    /// Replaces `path` with toJson() atomically (temporary file, fsync, rename).
    void writeManifest(const std::filesystem::path &path) const;
    static DatasetLayout readManifest(const std::filesystem::path &path);

    uint64_t recordSizeBytes() const { return record_size_bytes; }
    const std::vector<TensorSpec> &tensors() const { return tensorSpecs; }
    const std::vector<WindowedTensorSourceSpec> &windowedTensorSources() const { return windowSourceSpecs; }
    const std::vector<WindowedTensorSpec> &windowedTensors() const { return windowedTensorSpecs; }
    const std::vector<RaggedTensorSpec> &raggedTensors() const { return raggedTensorSpecs; }
    bool hasRaggedTensors() const { return !raggedTensorSpecs.empty(); }
    bool hasWindowedTensors() const { return !windowedTensorSpecs.empty(); }
    bool hasAffineWindowedTensors() const;
    bool hasIndexedWindowedTensors() const;

    /// The first entry of that name; throws std::runtime_error when there is none.
    const TensorSpec &tensor(std::string_view name) const;
    const RaggedTensorSpec &raggedTensor(std::string_view name) const;
    const WindowedTensorSourceSpec &windowedTensorSource(std::string_view name) const;
    const WindowedTensorSpec &windowedTensor(std::string_view name) const;

   private:
    uint64_t record_size_bytes = 0;
    std::vector<TensorSpec> tensorSpecs;
    std::vector<WindowedTensorSourceSpec> windowSourceSpecs;
    std::vector<WindowedTensorSpec> windowedTensorSpecs;
    std::vector<RaggedTensorSpec> raggedTensorSpecs;
};

/// Element size of a storage type (codes 10 to 24); other codes throw.
uint64_t checkedWholeByteElementSizeBytes(VexaImplementation::DataType dataType);
/// Whether a storage type may key a window source or index a window (codes 13 to 20).
bool isDatasetIntegerDataType(VexaImplementation::DataType dataType);
/// Bytes of a dense shape: non-empty, no zero dimension.
uint64_t expectedNumBytes(const std::vector<uint64_t> &shape, VexaImplementation::DataType dataType, std::string_view name);
/// Bytes of a step or value shape: may be empty (one element), no zero dimension.
uint64_t expectedOptionalShapeNumBytes(const std::vector<uint64_t> &shape, VexaImplementation::DataType dataType,
                                       std::string_view name);
/// The layout's wording of the checked operations: "DatasetLayout overflow while adding <label>.".
inline uint64_t checkedAdd(uint64_t a, uint64_t b, std::string_view label) {
    return VexaImplementation::checkedAdd(a, b, label, VexaImplementation::datasetLayoutOverflowMessage);
}
inline uint64_t checkedMul(uint64_t a, uint64_t b, std::string_view label) {
    return VexaImplementation::checkedMul(a, b, label, VexaImplementation::datasetLayoutOverflowMessage);
}
std::string dataTypeToString(VexaImplementation::DataType dataType);
VexaImplementation::DataType dataTypeFromString(std::string_view text);
/// "[2,3]"; "[]" for an empty shape.
std::string shapeToString(const std::vector<uint64_t> &shape);
