// The reported loss: a loss's raw per-element loss reduced to one value per batch, per example or
// per output element.
#pragma once

#include "DeepLearning/Implementation/Layers/Layer.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VexaImplementation {

class StampedCubReduction;

/// A forward-only layer after a loss, with one stamped sum reduction. The raw loss rows past the
/// valid example count arrive zeroed (the losses mask them), so dividing the sum by the valid count
/// gives means over the valid examples only. A shape that needs no reduction aliases its input and
/// enqueues nothing.
class LossShaper : public Layer {
   public:
    enum class OutputLossType : uint32_t {
        /// [1, 1]: the sum over everything / valid examples.
        BATCH = 0,
        /// [B, 1]: the sum over each example's elements.
        PER_EXAMPLE = 1,
        /// [1, ...]: the sum over examples / valid examples.
        PER_OUTPUT = 2,
    };

    /// The layer is inference-only: it never makes an error output.
    explicit LossShaper(OutputLossType outputLossType);
    ~LossShaper() override;

    /// The axes summed for an input of `inputDimensions` (rank at least 2).
    static std::vector<uint32_t> getReductionAxes(const std::vector<uint64_t> &inputDimensions, OutputLossType type);
    /// The shaped loss's dimensions for an input of `inputDimensions` (rank at least 2).
    static std::vector<uint64_t> getOutputDimensions(std::vector<uint64_t> inputDimensions, OutputLossType type);

    /// The input itself when the shape already matches, else a new tensor of the input's type.
    std::optional<Tensor> createFeatureOutputTensor() override;
    /// Records the batch's valid example count (0: the physical batch) and runs the reduction.
    void forward(std::optional<Tensor> featureInput, bool validationPass, uint32_t validExampleCount) override;
    /// Nothing flows back through a shaper.
    void backward(std::optional<Tensor>, uint32_t) override {}
    std::string getType() override { return "LossShaper"; }
    OutputLossType getOutputLossType() const { return outputLossType; }

   protected:
    void compileImpl() override;
    void infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) override;
    void backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor>, Stream) override;

   private:
    bool outputAliasesInput() const;

    OutputLossType outputLossType;
    uint32_t currentValidExampleCount = 0;
    std::shared_ptr<StampedCubReduction> reduction;
    bool uninitialized = true;
};

}  // namespace VexaImplementation
