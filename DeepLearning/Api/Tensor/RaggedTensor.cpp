// See RaggedTensor.h.
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/CheckedJsonInteger.h"

#include <stdexcept>
#include <string>

namespace Vexa {

using VexaImplementation::DataType;

// Describes a batch of variable-length rows as one values tensor plus a one-dimensional tensor of
// row offsets. The constructors here funnel into the one taking two tensors, which draws an id
// from this shared counter and has constructFromValuesAndOffsets check the pair and derive batch
// size, capacity and partition id; a row limit is added after that. The offsets tensor's id stands
// for the partition, so withValues reuses that tensor to keep the rows aligned. architectureJson
// and deserialize carry the two tensors, the sizes and the id through JSON. The contents of the
// offsets are not read here.
std::atomic<uint64_t> RaggedTensor::nextId{20000};

namespace {
// Signed integers and floating-point types are refused as offsets, whatever their width.
bool offsetsDataTypeValid(DataType dataType) { return dataType == DataType::UINT32 || dataType == DataType::UINT64; }
}  // namespace

// fetch_add returns the value before the increment, so the first tensor gets 20000, and tensors
// built on different threads get different ids.
RaggedTensor::RaggedTensor(Tensor values, Tensor rowOffsets)
    : id(nextId.fetch_add(1, std::memory_order_seq_cst)), values(std::move(values)), rowPartitionToken(std::move(rowOffsets)) {
    // A new tensor is its own original; deserialize later overwrites this with the saved id.
    originalId = id;
    constructFromValuesAndOffsets();
}

RaggedTensor::RaggedTensor(Tensor values, Tensor rowOffsets, uint64_t maxValuesPerRow)
    : RaggedTensor(std::move(values), std::move(rowOffsets)) {
    // Delegation has already set the member maxTotalValues, so the limit can be compared with it:
    // with a capacity of 12, a limit of 12 passes and 13 fails. Zero is refused because a stored 0
    // means "no limit".
    VEXA_CHECK(maxValuesPerRow > 0 && maxValuesPerRow <= maxTotalValues);
    this->maxValuesPerRow = maxValuesPerRow;
}

namespace {
// Offsets first, then values: the order in which the two tensor ids are drawn is visible.
std::pair<Tensor, Tensor> makeValuesAndOffsets(DataType valuesDataType, const std::vector<uint64_t> &trailingDimensions,
                                               uint64_t batchSize, uint64_t maxTotalValues, DataType offsetsDataType) {
    // One entry more than there are rows; constructFromValuesAndOffsets takes it off again, so a
    // batch of 3 allocates 4 offsets and reads back as 3.
    Tensor offsets(offsetsDataType, {batchSize + 1});
    Tensor values(valuesDataType, RaggedTensor::makeValuesDimensions(maxTotalValues, trailingDimensions));
    return {std::move(values), std::move(offsets)};
}
}  // namespace

// Takes the tensors as a pair so that makeValuesAndOffsets can create them in a fixed order; as
// two separate constructor arguments their evaluation order would be unspecified. Here 0 is
// accepted and means no row limit.
RaggedTensor::RaggedTensor(std::pair<Tensor, Tensor> valuesAndOffsets, uint64_t maxValuesPerRow)
    : RaggedTensor(std::move(valuesAndOffsets.first), std::move(valuesAndOffsets.second)) {
    if (maxValuesPerRow != 0) {
        VEXA_CHECK(maxValuesPerRow > 0 && maxValuesPerRow <= maxTotalValues);
        this->maxValuesPerRow = maxValuesPerRow;
    }
}

RaggedTensor::RaggedTensor(DataType valuesDataType, const std::vector<uint64_t> &trailingDimensions, uint64_t batchSize,
                           uint64_t maxTotalValues, DataType offsetsDataType)
    : RaggedTensor(makeValuesAndOffsets(valuesDataType, trailingDimensions, batchSize, maxTotalValues, offsetsDataType),
                   0) {}

RaggedTensor::RaggedTensor(DataType valuesDataType, const std::vector<uint64_t> &trailingDimensions, uint64_t batchSize,
                           uint64_t maxTotalValues, uint64_t maxValuesPerRow, DataType offsetsDataType)
    : RaggedTensor(valuesDataType, trailingDimensions, batchSize, maxTotalValues, offsetsDataType) {
    // The parameter maxTotalValues hides the member, hence this->; the member was read back from
    // the first dimension of the values tensor just allocated.
    VEXA_CHECK(maxValuesPerRow > 0 && maxValuesPerRow <= this->maxTotalValues);
    this->maxValuesPerRow = maxValuesPerRow;
}

// Derives the sizes from the tensors' shapes: values of {12, 8} with offsets of {4} give a batch
// size of 3 and a capacity of 12. A single offset is legal and means an empty batch, but a
// capacity of 0 is refused.
void RaggedTensor::constructFromValuesAndOffsets() {
    VEXA_CHECK(values.isInitialized());
    VEXA_CHECK(rowPartitionToken.isInitialized());
    VEXA_CHECK(offsetsDataTypeValid(rowPartitionToken.getDataType()));
    const std::vector<uint64_t> valuesDimensions = values.getDimensions();
    const std::vector<uint64_t> offsetsDimensions = rowPartitionToken.getDimensions();
    VEXA_CHECK(!valuesDimensions.empty());
    VEXA_CHECK(offsetsDimensions.size() == 1);
    // Guards the unsigned subtraction that follows, where 0 - 1 would wrap to a huge batch size.
    VEXA_CHECK(offsetsDimensions[0] >= 1);
    batchSize = offsetsDimensions[0] - 1;
    maxTotalValues = valuesDimensions[0];
    rowPartitionId = rowPartitionToken.getId();
    VEXA_CHECK(rowPartitionId != 0);
    VEXA_CHECK(maxTotalValues > 0);
    // Set last, once the checks are done, because the getters rely on this flag.
    initialized = true;
}

uint64_t RaggedTensor::getId() const {
    VEXA_CHECK(initialized);
    return id;
}
// Equals getId() for a tensor built in this process and differs after deserialize, which puts the
// id from the document here.
uint64_t RaggedTensor::getOriginalId() const {
    VEXA_CHECK(initialized);
    return originalId;
}
Tensor RaggedTensor::getValues() const {
    VEXA_CHECK(initialized);
    return values;
}
Tensor RaggedTensor::getRowPartitionToken() const {
    VEXA_CHECK(initialized);
    return rowPartitionToken;
}
uint64_t RaggedTensor::getRowPartitionId() const {
    VEXA_CHECK(initialized);
    return rowPartitionId;
}
DataType RaggedTensor::getValuesDataType() const {
    VEXA_CHECK(initialized);
    return values.getDataType();
}
DataType RaggedTensor::getOffsetsDataType() const {
    VEXA_CHECK(initialized);
    return rowPartitionToken.getDataType();
}
std::vector<uint64_t> RaggedTensor::getValuesDimensions() const {
    VEXA_CHECK(initialized);
    return values.getDimensions();
}
uint64_t RaggedTensor::getBatchSize() const {
    VEXA_CHECK(initialized);
    return batchSize;
}
uint64_t RaggedTensor::getMaxTotalValues() const {
    VEXA_CHECK(initialized);
    return maxTotalValues;
}
bool RaggedTensor::hasMaxValuesPerRow() const {
    VEXA_CHECK(initialized);
    return maxValuesPerRow != 0;
}
uint64_t RaggedTensor::getMaxValuesPerRow() const {
    VEXA_CHECK(initialized);
    // Callers ask hasMaxValuesPerRow first; the unset marker 0 is not handed out as if it were a
    // limit.
    VEXA_CHECK(hasMaxValuesPerRow());
    return maxValuesPerRow;
}
uint32_t RaggedTensor::getRaggedRank() const {
    VEXA_CHECK(initialized);
    return 1;
}

// Drops the leading capacity dimension: {12, 8, 4} gives {8, 4}, and one-dimensional values give
// an empty list.
std::vector<uint64_t> RaggedTensor::getTrailingDimensions() const {
    VEXA_CHECK(initialized);
    const std::vector<uint64_t> valuesDimensions = values.getDimensions();
    VEXA_CHECK(!valuesDimensions.empty());
    return std::vector<uint64_t>(valuesDimensions.begin() + 1, valuesDimensions.end());
}

// The inverse of getTrailingDimensions, used both to allocate values and to build the descriptor:
// 12 with {8, 4} gives {12, 8, 4}. A zero in any position is refused.
std::vector<uint64_t> RaggedTensor::makeValuesDimensions(uint64_t maxTotalValues,
                                                         const std::vector<uint64_t> &trailingDimensions) {
    VEXA_CHECK(maxTotalValues > 0);
    std::vector<uint64_t> dimensions{maxTotalValues};
    for (uint64_t dim : trailingDimensions) {
        VEXA_CHECK(dim > 0);
        dimensions.push_back(dim);
    }
    return dimensions;
}

// Compares identity, not contents: two tensors with equal offsets held in separately created
// offsets tensors do not count as sharing.
bool RaggedTensor::sharesPartitionWith(const RaggedTensor &other) const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(other.initialized);
    return rowPartitionId == other.rowPartitionId;
}

RaggedTensor RaggedTensor::withValues(Tensor newValues) const {
    VEXA_CHECK(initialized);
    VEXA_CHECK(newValues.isInitialized());
    const std::vector<uint64_t> dimensions = newValues.getDimensions();
    VEXA_CHECK(!dimensions.empty());
    // The reused offsets index into the first dimension, so the capacity must match exactly. Data
    // type and trailing dimensions may change: {12, 8} can be replaced by {12, 3}.
    VEXA_CHECK(dimensions.front() == maxTotalValues);
    // Two branches are needed because the constructor with a limit refuses 0. Either way the
    // result draws a new id but keeps the partition token, so sharesPartitionWith holds between it
    // and this tensor.
    if (maxValuesPerRow != 0)
        return RaggedTensor(std::move(newValues), rowPartitionToken, maxValuesPerRow);
    return RaggedTensor(std::move(newValues), rowPartitionToken);
}

VexaImplementation::RaggedTensorDescriptor RaggedTensor::getDescriptor() const {
    VEXA_CHECK(initialized);
    return VexaImplementation::RaggedTensorDescriptor(
        VexaImplementation::TensorDescriptor(values.getDataType(), makeValuesDimensions(maxTotalValues, getTrailingDimensions())),
        VexaImplementation::RowPartitionDescriptor(batchSize, maxTotalValues, maxValuesPerRow, getOffsetsDataType()));
}

nlohmann::json RaggedTensor::architectureJson() const {
    // Writes the current id, not originalId, so saving a loaded tensor records the id drawn at
    // load.
    nlohmann::json j{{"version", "1.1.0"},
                     {"id", getId()},
                     {"ragged_rank", 1},
                     {"batch_size", batchSize},
                     {"max_total_values", maxTotalValues},
                     {"values", values.architectureJson()},
                     {"offsets", rowPartitionToken.architectureJson()}};
    // The key is left out when there is no limit, and deserialize chooses its constructor by
    // whether the key is present.
    if (hasMaxValuesPerRow())
        j["max_values_per_row"] = maxValuesPerRow;
    return j;
}

// Adds nothing to the archive itself; the JSON is the whole saved form.
nlohmann::json RaggedTensor::serialize(vexa_file::TarWriter &) const { return architectureJson(); }

RaggedTensor RaggedTensor::deserialize(const nlohmann::json &j, vexa_file::TarReader *archiveReader) {
    const std::string version = j.at("version").get<std::string>();
    // Both versions are read by the same steps below; the version decides only whether to go on.
    if (version != "1.0.0" && version != "1.1.0")
        throw std::runtime_error("Unsupported version in RaggedTensor::deserialize: " + version);
    const uint32_t raggedRank =
        VexaImplementation::checkedJsonMember<uint32_t>(j, "ragged_rank", "Saved ragged tensor document");
    if (raggedRank != 1)
        throw std::runtime_error("Unsupported ragged_rank in RaggedTensor::deserialize: " + std::to_string(raggedRank));
    Tensor values = Tensor::deserialize(j.at("values"), archiveReader);
    Tensor offsets = Tensor::deserialize(j.at("offsets"), archiveReader);
    // A limit present in the document goes through the constructor's range check, so a saved 0 or
    // a value above the capacity is refused.
    RaggedTensor ragged = j.contains("max_values_per_row")
                              ? RaggedTensor(values, offsets,
                                             VexaImplementation::checkedJsonMember<uint64_t>(
                                                 j, "max_values_per_row", "Saved ragged tensor document"))
                              : RaggedTensor(values, offsets);
    const uint64_t expectedBatchSize =
        VexaImplementation::checkedJsonMember<uint64_t>(j, "batch_size", "Saved ragged tensor document");
    const uint64_t expectedMaxTotalValues =
        VexaImplementation::checkedJsonMember<uint64_t>(j, "max_total_values", "Saved ragged tensor document");
    // Both sizes were already derived from the tensors' shapes; comparing them with the saved
    // numbers catches a document whose parts disagree.
    VEXA_CHECK(ragged.getBatchSize() == expectedBatchSize);
    VEXA_CHECK(ragged.getMaxTotalValues() == expectedMaxTotalValues);
    // Only originalId takes the saved id. The tensor keeps its freshly drawn id, so loading the
    // same document twice gives two tensors with different ids and one common original.
    ragged.originalId = VexaImplementation::checkedJsonMember<uint64_t>(j, "id", "Saved ragged tensor document");
    return ragged;
}

}  // namespace Vexa
