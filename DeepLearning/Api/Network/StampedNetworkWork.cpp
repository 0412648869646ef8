// Work accounting of a stamped network: floating-point operations and logical bytes of one batch,
// summed over its layers with every addition and multiplication checked for 64-bit overflow.
#include "DeepLearning/Api/Network/StampedNetwork.h"

#include "DeepLearning/Implementation/Layers/TrainableLayer.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {
namespace {

// The builtin reports overflow through its return value and stores the wrapped sum, so the sum is
// used only when it returns false. Adding 1 to the largest 64-bit value throws instead of giving
// 0.
uint64_t checkedFlopAdd(uint64_t a, uint64_t b, const char *label) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        throw std::runtime_error(std::string(label) + " FLOP count overflow.");
    return sum;
}

// Works like checkedFlopAdd for products; the label tells the reader of the error which pass was
// being counted.
uint64_t checkedFlopMul(uint64_t a, uint64_t b, const char *label) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        throw std::runtime_error(std::string(label) + " FLOP count overflow.");
    return product;
}

// Selects which of a layer's paired counters flopsOf and bytesOf read.
enum class Direction { Forward, Backward };

// With both flags false the result would be the backward label, so callers pass at least one true
// flag.
const char *labelOf(bool includeForward, bool includeBackward) {
    if (includeForward && includeBackward)
        return "StampedNetwork training";
    return includeForward ? "StampedNetwork forward" : "StampedNetwork backward";
}

// The two layer groups count differently. Trainable layers take the batch size and their result is
// added as it stands, while other layers report per example and are scaled here: 1,000 operations
// per example at batch size 32 add 32,000.
uint64_t flopsOf(const std::vector<TrainableLayer *> &trainableLayers, const std::vector<Layer *> &otherLayers,
                 uint64_t batchSize, Direction direction) {
    const char *label = labelOf(direction == Direction::Forward, direction == Direction::Backward);
    uint64_t total = 0;
    for (TrainableLayer *layer : trainableLayers) {
        VEXA_CHECK(layer != nullptr);
        total = checkedFlopAdd(total,
                               direction == Direction::Forward ? layer->flopCountForward(batchSize)
                                                               : layer->flopCountBackward(batchSize),
                               label);
    }
    for (Layer *layer : otherLayers) {
        VEXA_CHECK(layer != nullptr);
        const uint64_t perExample = direction == Direction::Forward ? layer->floatingPointOperationsPerExampleForward()
                                                                    : layer->floatingPointOperationsPerExampleBackward();
        // A layer with no operations leaves the total as it is, so the checked multiply and add
        // can be skipped.
        if (perExample == 0)
            continue;
        total = checkedFlopAdd(total, checkedFlopMul(perExample, batchSize, label), label);
    }
    return total;
}

// Unlike operations, bytes come from the same batch-level call for both layer groups, so one
// lambda serves both lists and no scaling by batch size is needed here.
uint64_t bytesOf(const std::vector<TrainableLayer *> &trainableLayers, const std::vector<Layer *> &otherLayers,
                 uint64_t batchSize, Direction direction) {
    const char *label = labelOf(direction == Direction::Forward, direction == Direction::Backward);
    uint64_t total = 0;
    // Adds one layer's bytes to the captured total through the overflow-checked helper of Layer.
    auto add = [&](Layer *layer) {
        VEXA_CHECK(layer != nullptr);
        total = Layer::checkedLogicalByteAdd(total,
                                             direction == Direction::Forward ? layer->logicalByteCountForward(batchSize)
                                                                             : layer->logicalByteCountBackward(batchSize),
                                             label);
    };
    for (TrainableLayer *layer : trainableLayers)
        add(layer);
    for (Layer *layer : otherLayers)
        add(layer);
    return total;
}

}  // namespace

// The size is passed through unchanged, so the result is for that many examples and not for a
// batch size stored in the network.
uint64_t StampedNetwork::getFloatingPointOperationsCurrentBatchForward(uint64_t size) const {
    return flopsOf(trainableLayers, otherLayers, size, Direction::Forward);
}

uint64_t StampedNetwork::getFloatingPointOperationsCurrentBatchBackward(uint64_t size) const {
    return flopsOf(trainableLayers, otherLayers, size, Direction::Backward);
}

// Walks the layers once per direction. An overflow inside one pass is reported under that pass's
// label, and only an overflow of the final sum is reported as training.
uint64_t StampedNetwork::getFloatingPointOperationsCurrentBatchTraining(uint64_t size) const {
    const uint64_t backward = getFloatingPointOperationsCurrentBatchBackward(size);
    const uint64_t forward = getFloatingPointOperationsCurrentBatchForward(size);
    return checkedFlopAdd(forward, backward, "StampedNetwork training");
}

// Shares the layer lists with the operation counts, so both figures cover the same layers.
uint64_t StampedNetwork::getLogicalBytesCurrentBatchForward(uint64_t size) const {
    return bytesOf(trainableLayers, otherLayers, size, Direction::Forward);
}

uint64_t StampedNetwork::getLogicalBytesCurrentBatchBackward(uint64_t size) const {
    return bytesOf(trainableLayers, otherLayers, size, Direction::Backward);
}

// Mirrors the training operation count, with the final sum checked by the byte helper.
uint64_t StampedNetwork::getLogicalBytesCurrentBatchTraining(uint64_t size) const {
    const uint64_t backward = getLogicalBytesCurrentBatchBackward(size);
    const uint64_t forward = getLogicalBytesCurrentBatchForward(size);
    return Layer::checkedLogicalByteAdd(forward, backward, "StampedNetwork training");
}

// Gathers operations and bytes for the chosen directions in one walk over the layers. The totals
// match the separate getters, but here both directions add into the same counters, so with both
// flags set any overflow is reported as training.
std::pair<uint64_t, uint64_t> StampedNetwork::getLogicalWorkCurrentBatch(uint64_t size, bool includeForward,
                                                                         bool includeBackward) const {
    // Asking for neither direction would return zero work under a backward label, so it is refused
    // as a caller error.
    VEXA_CHECK(includeForward || includeBackward);
    const char *label = labelOf(includeForward, includeBackward);
    uint64_t operations = 0, bytes = 0;
    for (TrainableLayer *layer : trainableLayers) {
        VEXA_CHECK(layer != nullptr);
        if (includeForward) {
            // This figure already covers all size examples; multiplying it again would count the
            // batch twice.
            operations = checkedFlopAdd(operations, layer->flopCountForward(size), label);
            bytes = Layer::checkedLogicalByteAdd(bytes, layer->logicalByteCountForward(size), label);
        }
        if (includeBackward) {
            operations = checkedFlopAdd(operations, layer->flopCountBackward(size), label);
            bytes = Layer::checkedLogicalByteAdd(bytes, layer->logicalByteCountBackward(size), label);
        }
    }
    for (Layer *layer : otherLayers) {
        VEXA_CHECK(layer != nullptr);
        if (includeForward) {
            // The per-example figure is scaled to the batch before it is added. A zero count needs
            // no special case, as it multiplies to zero and leaves the sum unchanged.
            operations = checkedFlopAdd(operations, checkedFlopMul(layer->floatingPointOperationsPerExampleForward(), size, label),
                                        label);
            // The byte count already takes the batch size, so it is added without the scaling
            // applied to the operations above.
            bytes = Layer::checkedLogicalByteAdd(bytes, layer->logicalByteCountForward(size), label);
        }
        if (includeBackward) {
            operations = checkedFlopAdd(operations,
                                        checkedFlopMul(layer->floatingPointOperationsPerExampleBackward(), size, label), label);
            bytes = Layer::checkedLogicalByteAdd(bytes, layer->logicalByteCountBackward(size), label);
        }
    }
    // The order matters to callers because both members have the same type: operations first,
    // bytes second.
    return {operations, bytes};
}

}  // namespace VexaImplementation
