// A diagnostic pass-through layer that reports NaN and infinite values of the activation flowing
// forward and of the gradient flowing back; its output is its input and its gradient passes uncopied.
#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/Utility/FiniteCheckKernel.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace VexaImplementation {

// Note [Finite check]
// Every check waits for its stream to drain (and refuses to run inside a graph capture), so the
// layer is meant for diagnostic runs only. Host tensors are scanned here; GPU tensors by the scan
// kernels into one result record allocated at compile. A finding is thrown with fail-on-non-finite,
// else written as one line on standard error under a process-wide mutex so lines never interleave.
// In the ragged form only the active prefix of the packed values is scanned: port 0 carries the
// values, port 1 the [1] active-count tensor (the host-state carrier of the row partition).

class FiniteCheck : public Layer {
   public:
    struct RaggedConfiguration {
        uint64_t batchSize = 0;
        uint64_t maxTotalValues = 0;
        uint64_t elementsPerValue = 0;
        /// UINT32 or UINT64: the active-count tensor's type.
        DataType offsetsDataType = DataType::UINT32;
    };

    /// std::invalid_argument when neither direction is checked, for more than 32 samples or a bad
    /// ragged configuration; std::overflow_error when the ragged capacity does not fit 64 bits.
    FiniteCheck(std::string tensorLabel, uint64_t apiTensorId, uint64_t originalApiTensorId, bool checkForward,
                bool checkBackward, bool failOnNonFinite, uint32_t maxReportedIndices, bool enabled,
                std::optional<RaggedConfiguration> raggedConfiguration = std::nullopt);
    ~FiniteCheck() override;

    void cleanup() override;
    /// The feature input itself: output and input are one tensor.
    std::optional<Tensor> createFeatureOutputTensor() override;
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t batchSize) override;
    void connectToNextLayer(Layer *nextLayer, int driverConnectionType = 0, int loaderConnectionType = 0) override;
    std::optional<Tensor> connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> featureInput,
                                                 Stream stream, bool backPropagateError,
                                                 int connectionType = 0) override;
    uint64_t logicalByteCountForward(uint64_t) override { return 0; }
    uint64_t logicalByteCountBackward(uint64_t) override { return 0; }
    std::string getType() override { return "FiniteCheck"; }

    /// Counts and samples of the first `elements` elements of a host tensor, in storage order.
    FiniteCheckResult checkCpuTensor(const Tensor &tensor, uint64_t elements) const;
    /// The one-line report of a finding.
    std::string formatFailure(const Tensor &tensor, const std::string &direction, const std::string &role,
                              const FiniteCheckResult &result) const;
    void resetRaggedForwardArrivalState();

   protected:
    void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) override;
    void backProp(std::optional<Tensor> dataIn, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                  Stream stream) override;
    void compileImpl() override;

   private:
    /// Makes the error output the error input, so the gradient passes through uncopied.
    void fuseBackwardAlias();
    void validateRaggedInputs() const;
    void checkTensor(const Tensor &tensor, const std::string &direction, const std::string &role, Stream &stream);
    void checkRaggedTensor(const Tensor &tensor, const std::string &direction, const std::string &role, Stream &stream);
    /// Zeroes the device record, runs `launch` and copies the record back, waiting for the stream.
    FiniteCheckResult runGpuCheck(const Tensor &tensor, Stream &stream, const std::function<void()> &launch);
    void report(const Tensor &tensor, const std::string &direction, const std::string &role,
                const FiniteCheckResult &result) const;
    std::string label() const { return tensorLabel.empty() ? "<unnamed>" : tensorLabel; }

    std::string tensorLabel;
    uint64_t apiTensorId;
    uint64_t originalApiTensorId;
    bool checkForward;
    bool enabled;
    bool checkBackward;
    bool failOnNonFinite;
    uint32_t maxReportedIndices;
    FiniteCheckResult *gpuResult = nullptr;
    std::optional<RaggedConfiguration> raggedConfiguration;
    std::optional<Tensor> rowPartitionInput;
    Stream partitionStream;
    Event partitionEvent;
    bool raggedValuesArrived = false;
    bool raggedPartitionArrived = false;
    std::optional<bool> pendingRaggedValidationPass;
    std::optional<uint32_t> pendingRaggedBatchSize;
    std::mutex checkMutex;
};

}  // namespace VexaImplementation
