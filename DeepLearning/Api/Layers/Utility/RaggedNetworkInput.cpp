// See RaggedNetworkInput.h.
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"

#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionDescriptor.h"

namespace Vexa {

using VexaImplementation::DataType;
using VexaImplementation::RowPartitionDescriptor;

namespace {

// Builds a ragged input from plain network inputs, one for the packed values and one for the row
// offsets, and registers the result with the network. The setters keep two routes apart: a builder
// that was given a partition refuses an offsets type, a capacity, a per-row bound and a batch
// size, and the reverse holds too. build() then either reuses the partition of a registered
// external ragged input or creates a new offsets input. On both routes the values are shaped as
// the total capacity followed by the trailing dimensions.
std::vector<uint64_t> makeValuesDimensions(uint64_t maxTotalValues, const std::vector<uint64_t> &trailingDimensions) {
    VEXA_CHECK(maxTotalValues > 0);
    std::vector<uint64_t> dimensions = {maxTotalValues};
    for (const uint64_t dim : trailingDimensions) {
        VEXA_CHECK(dim > 0);
        dimensions.push_back(dim);
    }
    return dimensions;
}

// The leading dimension passed in is already the full extent, either the capacity of all rows
// together or the batch size plus one, which is why dimensionsIncludeBatch is set. Callers pass
// external as true for values and false for offsets.
Tensor addInput(Network &network, const std::string &name, const std::vector<uint64_t> &dimensions, DataType dataType,
                bool external) {
    return NetworkInput::Builder()
        .network(network)
        .name(name)
        .dimensions(dimensions)
        .dataType(dataType)
        .dimensionsIncludeBatch(true)
        .external(external)
        .build()
        .getFeatureOutput()
        .value();
}

}  // namespace

RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::network(Network &network) {
    VEXA_CHECK(!network_.has_value());
    // Only the address is kept, so the network must still exist when build() runs.
    network_ = &network;
    return *this;
}

RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::name(const std::string &name) {
    VEXA_CHECK(!name.empty());
    VEXA_CHECK(!name_.has_value());
    name_ = name;
    return *this;
}

RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::valuesDataType(DataType dataType) {
    VEXA_CHECK(Tensor::dataTypeValid(dataType));
    valuesDataType_ = dataType;
    return *this;
}

RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::offsetsDataType(DataType dataType) {
    VEXA_CHECK(VexaImplementation::RowPartitionDescriptor::isValidOffsetsDataType(dataType));
    // A shared partition brings its own offsets type. partition() makes the opposite check, so the
    // conflict is caught whichever setter is called first.
    VEXA_CHECK(!partition_.has_value());
    offsetsDataType_ = dataType;
    return *this;
}

RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::trailingDimensions(const std::vector<uint64_t> &dimensions) {
    // Replaces the list of an earlier call. An empty list is valid and leaves the values
    // one-dimensional.
    trailingDimensions_ = dimensions;
    for (const uint64_t dim : trailingDimensions_)
        VEXA_CHECK(dim > 0);
    return *this;
}

RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::maxTotalValues(uint64_t maxTotalValues) {
    VEXA_CHECK(maxTotalValues > 0);
    VEXA_CHECK(!partition_.has_value());
    maxTotalValues_ = maxTotalValues;
    return *this;
}

RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::maxValuesPerRow(uint64_t maxValuesPerRow) {
    VEXA_CHECK(maxValuesPerRow > 0);
    VEXA_CHECK(!partition_.has_value());
    maxValuesPerRow_ = maxValuesPerRow;
    return *this;
}

RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::batchSize(uint64_t batchSize) {
    // build() adds one to this number for the length of the offsets, and UINT64_MAX would wrap to
    // 0 there. A batch size of 0 passes and gives a single offset.
    VEXA_CHECK(batchSize <= UINT64_MAX - 1);
    VEXA_CHECK(!partition_.has_value());
    batchSize_ = batchSize;
    return *this;
}

RaggedNetworkInput::Builder &RaggedNetworkInput::Builder::partition(const RaggedTensor &partition) {
    VEXA_CHECK(partition.isInitialized());
    VEXA_CHECK(!partition_.has_value());
    VEXA_CHECK(!offsetsDataType_.has_value());
    VEXA_CHECK(!maxTotalValues_.has_value());
    VEXA_CHECK(!maxValuesPerRow_.has_value());
    VEXA_CHECK(!batchSize_.has_value());
    partition_ = partition;
    return *this;
}

// The network's registry names a shared partition by the ragged input that owns it, and finds the
// offsets input itself from the partition token.
RaggedTensor RaggedNetworkInput::Builder::build() {
    VEXA_CHECK(network_.has_value());
    VEXA_CHECK(name_.has_value());
    VEXA_CHECK(!name_.value().empty());
    VEXA_CHECK(valuesDataType_.has_value());
    Network &network = *network_.value();
    const std::string valuesInputName = name_.value() + ".values";
    if (partition_.has_value()) {
        VEXA_CHECK(partition_->isInitialized());
        VEXA_CHECK(!offsetsDataType_.has_value());
        VEXA_CHECK(!maxTotalValues_.has_value());
        VEXA_CHECK(!maxValuesPerRow_.has_value());
        VEXA_CHECK(!batchSize_.has_value());
        // Looks for a registered external input with the same partition and takes the first match.
        // A partition that this network does not know fails the check below, before any input has
        // been added.
        std::optional<RaggedNetworkInputReference> partitionSource;
        for (const RaggedNetworkInputReference &reference : network.getExternalRaggedNetworkInputs())
            if (reference.raggedTensor.sharesPartitionWith(*partition_)) {
                partitionSource = reference;
                break;
            }
        VEXA_CHECK(partitionSource.has_value());
        // The capacity is read from the partition, so the new values have room for the same number
        // of entries as the tensor whose offsets they share.
        const std::vector<uint64_t> dimensions = makeValuesDimensions(partition_->getMaxTotalValues(), trailingDimensions_);
        const RaggedTensor result =
            partition_->withValues(addInput(network, valuesInputName, dimensions, *valuesDataType_, true));
        // The fallback chain records the owner of the partition even when the match is itself a
        // borrower. If B shares the partition of A and C is built from B, C is registered under A,
        // whether the search meets A or B first.
        network.registerRaggedNetworkInput(name_.value(), result, valuesInputName,
                                           partitionSource->partitionInputName.value_or(partitionSource->name));
        return result;
    }
    VEXA_CHECK(maxTotalValues_.has_value());
    VEXA_CHECK(batchSize_.has_value());
    VEXA_CHECK(maxTotalValues_.value() > 0);
    if (maxValuesPerRow_.has_value()) {
        VEXA_CHECK(maxValuesPerRow_.value() > 0);
        // One row cannot hold more than all rows together. Equality is allowed, because a single
        // row may fill the whole capacity.
        VEXA_CHECK(maxValuesPerRow_.value() <= maxTotalValues_.value());
    }
    VEXA_CHECK(batchSize_.value() <= UINT64_MAX - 1);
    const DataType offsetsDataType = offsetsDataType_.value_or(DataType::UINT32);
    VEXA_CHECK(VexaImplementation::RowPartitionDescriptor::isValidOffsetsDataType(offsetsDataType));
    const std::string offsetsInputName = "__vexa_row_partition." + name_.value();
    const Tensor values =
        addInput(network, valuesInputName, makeValuesDimensions(*maxTotalValues_, trailingDimensions_), *valuesDataType_, true);
    // Row i runs from offset i to offset i + 1, so n rows need n + 1 offsets. Three rows of
    // lengths 2, 0 and 3 have the four offsets 0, 2, 2, 5.
    const Tensor offsets = addInput(network, offsetsInputName, {*batchSize_ + 1}, offsetsDataType, false);
    const RaggedTensor ragged =
        maxValuesPerRow_.has_value() ? RaggedTensor(values, offsets, *maxValuesPerRow_) : RaggedTensor(values, offsets);
    // Registration comes last because it needs the finished ragged tensor, which in turn needs
    // both inputs. No partition source is passed here, as this input owns its offsets.
    network.registerRaggedNetworkInput(name_.value(), ragged, valuesInputName);
    return ragged;
}

}  // namespace Vexa
