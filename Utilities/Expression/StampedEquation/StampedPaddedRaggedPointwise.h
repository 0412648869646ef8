// One fused element-wise equation run on padded ragged values, so element-wise work between padded
// stages needs no trip back to the packed form.
#pragma once

#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/CompiledEquation.h"
#include "Utilities/Expression/EquationCompiler/EquationCompiler.h"
#include "Utilities/Expression/StampedEquation/RuntimeScalars.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/TensorOperations/Ragged/PaddedRaggedSequence.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

// Note [Padded pointwise stage]
// The kernel is compiled once for the region's batch size B and channel count C and derives the
// width W from the element count it is launched with, so one kernel serves every width. At
// construction one StampedEquation is prepared per width of the placement-time family, bound to the
// [B, C, 1, W] views of the padded inputs and outputs; a run only checks that the padded inputs
// agree, hands their width and population on to the outputs and launches the equation of that width.
// Every output element is written, tail positions included: a consumer that needs zero tails places
// a tail-zeroing stage after this one.

class StampedPaddedRaggedPointwise {
   public:
    /// One access code, one binding and one padded-input entry (set for padded operands) per slot of
    /// `compiled`. Throws std::invalid_argument:
    /// - "StampedPaddedRaggedPointwise received inconsistent compiled/input metadata.";
    /// - "StampedPaddedRaggedPointwise requires at least one padded value input.";
    /// - "StampedPaddedRaggedPointwise requires a non-empty placement-time width family.";
    /// - "StampedPaddedRaggedPointwise width family must contain only positive capacities.";
    /// - "StampedPaddedRaggedPointwise placement-time physical element count must fit uint32_t.";
    /// - "StampedPaddedRaggedPointwise received a null padded output.";
    /// the family is used sorted and without repeats; the views' and equations' own refusals propagate.
    StampedPaddedRaggedPointwise(std::shared_ptr<CompiledEquation> compiled, std::vector<std::string> inputNames,
                                 const std::vector<PaddedRaggedPointwiseInputAccess> &inputAccess,
                                 std::vector<RuntimeInput> inputBindings,
                                 std::vector<std::shared_ptr<PaddedRaggedSequence>> paddedInputs,
                                 std::vector<std::shared_ptr<PaddedRaggedSequence>> paddedOutputs,
                                 std::vector<uint64_t> widthFamily, const Stream &stream);
    virtual ~StampedPaddedRaggedPointwise() = default;

    /// Gives every output the padded inputs' width and active count, then launches the equation of
    /// that width on `stream` with `scalars` (none launched when every row is empty). Throws
    /// std::runtime_error for inputs that disagree, outputs of another layout, a width not prepared,
    /// and missing or unexpected scalar names.
    virtual void runOn(Stream &stream, const RuntimeScalars &scalars) const;
    virtual void runOn(Stream &stream) const;
    void run() const;

    /// The GPU of the first output's storage, else of the first padded input with storage. Throws
    /// std::runtime_error "StampedPaddedRaggedPointwise has no GPU storage.".
    virtual uint32_t gpuNum() const;
    virtual bool requiresRuntimeScalars() const;
    virtual std::unordered_set<std::string> runtimeScalarNames() const;

    /// The equation a graph capture records: the one of the inputs' current width. Throws
    /// std::runtime_error for width 0 and for a width not prepared.
    const StampedEquation &currentInvocationForCapture() const;

   protected:
    /// For test doubles that replace the run.
    StampedPaddedRaggedPointwise() = default;

   private:
    const PaddedRaggedSequence &referenceInput() const;

    std::shared_ptr<CompiledEquation> compiled;
    std::vector<std::string> inputNames;
    std::vector<RuntimeInput> inputBindings;
    std::vector<std::shared_ptr<PaddedRaggedSequence>> paddedInputs;
    std::vector<std::shared_ptr<PaddedRaggedSequence>> paddedOutputs;
    std::unordered_map<uint64_t, std::shared_ptr<StampedEquation>> stampedByWidth;
    Stream stream;
};

}  // namespace VexaImplementation
