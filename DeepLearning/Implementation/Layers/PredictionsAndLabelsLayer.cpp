// See PredictionsAndLabelsLayer.h.
#include "DeepLearning/Implementation/Layers/PredictionsAndLabelsLayer.h"

#include <limits>

namespace VexaImplementation {

void PredictionsAndLabelsLayer::cleanup() {
    labelsReadyEvent = Event();
    labelsReleaseEvent = Event();
    running = false;
    compiled = false;
}

std::vector<Stream> PredictionsAndLabelsLayer::getProcessingStreams() { return initializedStreams({&stream, &labelsStream}); }

std::vector<Stream> PredictionsAndLabelsLayer::getSynchronizeStreams() { return initializedStreams({&stream, &labelsStream}); }

void PredictionsAndLabelsLayer::forwardFeatures(Tensor featureInput, bool validationPass) {
    // value() throws if no feature input has been connected; a tensor other than the connected one
    // fails the check.
    VEXA_CHECK(this->featureInput.value() == featureInput);
    VEXA_CHECK(featureInputReceived == false);
    // Recorded before advanceDataIfReady runs, since that call decides from the arrivals so far.
    // Neither forward method clears its flag, so the subclass must do so between batches or the
    // next arrival fails the check above.
    featureInputReceived = true;
    advanceDataIfReady(validationPass);
}

void PredictionsAndLabelsLayer::forwardLabels(Tensor labelsInput, bool validationPass) {
    VEXA_CHECK(this->labelsInput.value() == labelsInput);
    VEXA_CHECK(labelsReceived == false);
    labelsReceived = true;
    advanceDataIfReady(validationPass);
}

uint32_t PredictionsAndLabelsLayer::getPhysicalBatchCapacity() const {
    VEXA_CHECK(featureInput.has_value());
    const std::vector<uint64_t> dimensions = featureInput->getDimensions();
    VEXA_CHECK(!dimensions.empty());
    VEXA_CHECK(dimensions.front() >= 1);
    // Checked before the narrowing cast, which would turn a dimension of 2^32 into 0.
    VEXA_CHECK(dimensions.front() <= std::numeric_limits<uint32_t>::max());
    return static_cast<uint32_t>(dimensions.front());
}

}  // namespace VexaImplementation
