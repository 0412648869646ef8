// Running the prepared embedding lookup of a plan stage.
#include "Utilities/Expression/StampedEquation/StampedEmbeddingLookup.h"

#include <stdexcept>

namespace VexaImplementation {

// Construction does the preparing: it turns the compiled record into one prepared forward payload
// for these tensors, and each launch passes that payload on with the same tensors, the epilogue
// inputs and a stream. run() goes through runOn() with the stored stream, so both share one launch
// path.
StampedEmbeddingLookup::StampedEmbeddingLookup(std::shared_ptr<CompiledEmbeddingLookup> compiled,
                                               const Tensor &indices, const Tensor &weights, const Tensor &output,
                                               const Stream &stream, std::vector<Tensor> epilogueInputs)
    : compiled(std::move(compiled)),
      indices(indices),
      weights(weights),
      output(output),
      stream(stream),
      epilogueInputs(std::move(epilogueInputs)) {
    // The parameter of the same name was moved from in the initializer list and is null by now, so
    // the member is tested.
    if (this->compiled == nullptr)
        throw std::runtime_error("StampedEmbeddingLookup constructed with null compiled payload.");
    const std::optional<uint64_t> paddingIndex =
        this->compiled->hasPaddingIndex ? std::optional<uint64_t>(this->compiled->paddingIndex) : std::nullopt;
    // Preparation sees only the epilogue's expression and input types; its tensors are first
    // handed over at launch.
    const EmbeddingForwardEpilogue epilogue{this->compiled->epilogueExpression, this->compiled->epilogueInputDTypes};
    prepared = prepareEmbeddingForward(indices, weights, output, paddingIndex, epilogue);
}

void StampedEmbeddingLookup::runOn(Stream &runStream) const {
    if (prepared == nullptr)
        throw std::runtime_error("StampedEmbeddingLookup::runOn called with null prepared forward payload.");
    launchPreparedEmbeddingForward(*prepared, indices, weights, output, runStream, epilogueInputs);
}

void StampedEmbeddingLookup::run() const {
    Stream own = stream;
    runOn(own);
}

}  // namespace VexaImplementation
