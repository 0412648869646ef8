// Concatenation of ragged tensors that share one row partition, along a trailing value axis: only
// the packed rows of the batch's active examples are copied forward and split back.
#pragma once

#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/ConcatenateDeviceArrays.h"
#include "Utilities/TensorOperations/Ragged/RaggedConcatenate.h"

#include <optional>
#include <set>

namespace VexaImplementation {

/// Ports 0 .. valueInputCount - 1 take the values tensors ([capacity, d1, ..., dn], one capacity),
/// port valueInputCount the one-element active-count carrier whose published host state tells how
/// many packed rows are active; the output carries that state on. The arrival join, producer join
/// and backward fan-out are the dense concatenate's; the carrier's producer gets no gradient. The
/// partition is not kept: each pass rebuilds it from the carrier, so it may change per batch.
class RaggedConcatenate : public MultiConnectionLayer {
   public:
    /// `axis` is physical (interface axis + 1); `batchSize` that of the first input's ragged tensor.
    RaggedConcatenate(uint32_t valueInputCount, uint32_t axis, uint64_t batchSize);

    void initialize() override;
    /// Frees the device arrays and events; the layer ends neither running nor compiled.
    void cleanup() override;
    std::optional<Tensor> createFeatureOutputTensor() override;
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) override;
    void dropPartialForwardInputs() override;
    void backward(std::optional<Tensor> errorInput, uint32_t batchSize) override;
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int nextLayerConnectionType = 0) override;
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput, Stream stream,
                                                 bool backPropagateError, int connectionType = 0) override;
    /// The active packed rows' bytes read and written; 0 when the partition is not published.
    uint64_t logicalByteCountForward(uint64_t validExampleCount) override;
    uint64_t logicalByteCountBackward(uint64_t validExampleCount) override;
    std::string getType() override { return "RaggedConcatenate"; }

    /// activeRows times the bytes of one packed row of `tensor`; nothing when that is not measurable.
    static std::optional<uint64_t> logicalBytesForActiveRows(const Tensor &tensor, uint64_t activeRows);

   protected:
    void compileImpl() override;
    void infer(std::optional<Tensor>, std::optional<Tensor>, Stream, uint32_t) override { VEXA_UNREACHABLE(); }
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream, uint32_t) override {
        VEXA_UNREACHABLE();
    }

   private:
    uint32_t resolveValidExampleCount(uint32_t received) const;
    /// The output-row geometry of a tensor of the output's shape: its packed capacity, the bytes of
    /// one packed row and the outer slices of a row before the axis.
    struct RowGeometry {
        uint64_t capacity = 0;
        uint64_t rowBytes = 0;
        uint64_t outerPerRow = 1;
    };
    RowGeometry rowGeometryOf(const Tensor &tensor) const;
    /// The packed rows the first `validExampleCount` examples cover (0: all the published ones).
    std::optional<uint64_t> activeValuesFor(uint64_t validExampleCount);

    uint32_t axis;
    uint32_t valueInputCount;
    uint32_t partitionInputIndex;
    uint64_t batchSize;
    /// The launch arrays; the span geometry holds RaggedConcatenateSpanGeometry records, one per values input.
    ConcatenateDeviceArrays deviceArrays{"RaggedConcatenate"};
    std::set<uint64_t> allFeatureInputTensorIds;
    std::set<uint64_t> stillWaitingForFeatureInputTensors;
    std::optional<uint32_t> currentValidExampleCount;
    std::vector<Event> producerJoinEvents;
    Event splitCompletionEvent;
};

}  // namespace VexaImplementation
