// The symbolic tensor of a network definition: a typed shape with an identity and no memory.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa_file {
class TarReader;
class TarWriter;
}  // namespace vexa_file

namespace Vexa {

/// A value object: copies share the identity, and tensors compare (and order) by id. A tensor made
/// in this process has originalId == id; a loaded one gets a new id and remembers the saved one as
/// its originalId, by which layer deserialisers and networks match it. Dimensions exclude the batch.
class Tensor {
   public:
    /// An uninitialised placeholder; every accessor but isInitialized() fails on it.
    Tensor() = default;
    Tensor(VexaImplementation::DataType dataType, const std::vector<uint64_t> &dimensions);
    virtual ~Tensor() = default;

    uint64_t getId() const {
        VEXA_CHECK(initialized);
        return id;
    }
    uint64_t getOriginalId() const {
        VEXA_CHECK(initialized);
        return originalId;
    }
    VexaImplementation::DataType getDataType() const {
        VEXA_CHECK(initialized);
        return dataType;
    }
    std::vector<uint64_t> getDimensions() const {
        VEXA_CHECK(initialized);
        return dimensions;
    }
    bool isInitialized() const { return initialized; }

    /// Element count (1 for no dimensions) times the element size; the batch is excluded.
    uint64_t getTotalSizeInBytes() const;
    /// The implementation descriptor's text ("DataType fp32\nDimensions [3 4]\n").
    std::string getDescriptorString() const;
    /// Replaces the dimensions in place, keeping both ids; the element counts must agree.
    void reshape(const std::vector<uint64_t> &newDimensions);

    nlohmann::json architectureJson() const;
    /// The architecture JSON; a tensor writes nothing into the archive.
    nlohmann::json serialize(vexa_file::TarWriter &archiveWriter) const;
    /// A new tensor (new id) whose originalId is the saved "id". The archive reader is not used.
    static Tensor deserialize(const nlohmann::json &j, vexa_file::TarReader *archiveReader = nullptr);

    /// The codes interface setters accept: 10 to 24 (tf32, a compute type, is refused).
    static bool dataTypeValid(VexaImplementation::DataType dataType);
    /// Bytes per element of a sized type; tf32 has no size (unreachable-branch failure).
    static uint64_t elementSizeInBytes(VexaImplementation::DataType dataType);

    bool operator==(const Tensor &other) const { return id == other.id; }
    bool operator!=(const Tensor &other) const { return id != other.id; }
    bool operator<(const Tensor &other) const { return id < other.id; }

   private:
    static std::atomic<uint64_t> nextId;

    uint64_t id = 0;
    uint64_t originalId = 0;
    VexaImplementation::DataType dataType = VexaImplementation::DataType::FP32;
    std::vector<uint64_t> dimensions;
    bool initialized = false;
};

/// The JSON name of a data type in every interface JSON form ("boolean", "fp32", ...).
nlohmann::json dataTypeToJson(VexaImplementation::DataType dataType);
/// The data type a JSON value names. Anything that names no type (another string, a number) throws
/// std::runtime_error naming the value: a misspelt architecture file must not load with another
/// element type.
VexaImplementation::DataType dataTypeFromJson(const nlohmann::json &value);

}  // namespace Vexa
