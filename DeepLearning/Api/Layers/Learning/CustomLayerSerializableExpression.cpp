// See Note [Serializable custom layers] in CustomLayer.h: the two-probe analysis that derives a
// batch-independent expression definition and verifies it against both builds.
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"

#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"

#include <cmath>
#include <limits>
#include <list>
#include <mutex>
#include <stdexcept>

namespace Vexa {

using nlohmann::json;
using VexaImplementation::ExpressionDefinition;
using VexaImplementation::FusedEquation;

namespace {

// Note [Candidate equations by canonical hash]
// Defining one custom layer builds its expression up to six times, and the candidate definition is
// compiled once per probe; loading a saved network repeats all of it. The compiled candidate
// depends only on the definition, so it is kept by the definition's canonical hash, which names
// the expression's canonical text, for the few most recent definitions.
class CandidateEquationCache {
   public:
    // Looks up a compiled equation by hash and compiles it on a miss, keeping the list ordered
    // from most to least recently used. The result is shared, so an equation that is dropped from
    // the cache stays alive for callers still holding it.
    std::shared_ptr<FusedEquation> equationFor(const ExpressionDefinition &definition) {
        const std::string &key = definition.canonical_hash;
        // Without a hash, definitions cannot be told apart, so the equation is compiled for this
        // call and not stored.
        if (key.empty())
            return compile(definition);
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto it = entries.begin(); it != entries.end(); ++it)
                if (it->first == key) {
                    // Splicing relinks the node without copying it and keeps the iterator valid,
                    // which is why it can still be read on the next line.
                    entries.splice(entries.begin(), entries, it);
                    return it->second;
                }
        }
        // Compilation runs with the mutex released so that a slow build does not hold up other
        // lookups. Two threads missing the same key each compile and store an entry; later lookups
        // find the newer one first.
        std::shared_ptr<FusedEquation> equation = compile(definition);
        std::lock_guard<std::mutex> lock(mutex);
        entries.emplace_front(key, equation);
        // Each call inserts at most one entry, so removing one from the back is enough. The 33rd
        // entry pushes out the least recently used.
        if (entries.size() > kCapacity)
            entries.pop_back();
        return equation;
    }

   private:
    static constexpr size_t kCapacity = 32;

    static std::shared_ptr<FusedEquation> compile(const ExpressionDefinition &definition) {
        return std::make_shared<FusedEquation>(FusedEquation::compileWithOptions(definition.physical_outputs, 0, false));
    }

    std::mutex mutex;
    std::list<std::pair<std::string, std::shared_ptr<FusedEquation>>> entries;
};

// The static is created on first use, with thread-safe initialization guaranteed by the language,
// and is shared by all layers in the process.
CandidateEquationCache &candidateEquations() {
    static CandidateEquationCache cache;
    return cache;
}

/// Values that count as equal between the two builds. A NaN equals only a NaN: a NaN against a
/// number is a captured batch-dependent value like any other difference.
bool leafValuesEqual(const json &a, const json &b) {
    // Two discarded values do not compare equal under the json library's own operator, so they are
    // matched explicitly.
    if (a.is_discarded() && b.is_discarded())
        return true;
    if (a.is_number_float() && b.is_number_float()) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        // NaN differs from itself under ==, so without this branch a NaN constant present in both
        // builds would be reported as depending on the batch.
        if (std::isnan(x) || std::isnan(y))
            return std::isnan(x) && std::isnan(y);
    }
    return a == b;
}

// Compares one reshape or view dimension list and replaces a batch-derived entry with a symbolic
// one where the rules allow it. The caller guarantees that b1 is an array; b2 is checked here.
bool generalizeDimensionList(json &out, const json &b1, const json &b2, const std::string &key, const std::string &path,
                             std::string &error) {
    const std::string keyPath = path + "." + key;
    if (!b2.is_array() || b2.size() != b1.size()) {
        error = keyPath + " changed rank between batch-1 and batch-2 builds.";
        return false;
    }
    out = b1;
    std::vector<size_t> differing;
    for (size_t i = 0; i < b1.size(); ++i)
        if (!leafValuesEqual(b1[i], b2[i]))
            differing.push_back(i);
    if (differing.empty())
        return true;
    const size_t index = differing.front();
    // A symbolic entry can stand for one unknown dimension at most, so two or more differences are
    // refused, as are entries that are not unsigned integers.
    const bool single = differing.size() == 1 && b1[index].is_number_unsigned() && b2[index].is_number_unsigned();
    if (single && key == "reshape_dims") {
        // The largest uint64 value marks the dimension to be inferred from the source's element
        // count. It may stand at any position, so [16, 8] against [32, 8] becomes [max, 8].
        out[index] = std::numeric_limits<uint64_t>::max();
        return true;
    }
    // A view has a narrower rule, because its zero means copying the leading batch dimension. [1,
    // 64] against [2, 64] becomes [0, 64], while [4, 64] against [8, 64] is refused since the
    // leading entry is a multiple of the batch and not the batch itself.
    if (single && key == "view_dims" && index == 0 && b1[0].get<uint64_t>() == 1 && b2[0].get<uint64_t>() == 2) {
        out[0] = static_cast<int64_t>(0);
        return true;
    }
    error = keyPath + "[" + std::to_string(index) +
            "] changed in a way Vexa cannot serialize symbolically. A strided view may only copy the leading "
            "placement-batch dimension automatically, and a reshape may additionally infer one batch-derived dimension "
            "from its source numel.";
    return false;
}

/// Walks the two builds' documents together, making each difference symbolic in `out` (a copy of
/// `b1`); false with `error` set at the first difference that cannot be.
bool generalizeBatchDependentJson(json &out, const json &b1, const json &b2, const std::string &path, std::string &error) {
    // The json types separate signed, unsigned and floating-point numbers, so an unsigned 3
    // against 3.0 is refused here even though the two would compare equal. Past this point,
    // testing the kind of b1 alone is sufficient.
    if (b1.type() != b2.type()) {
        error = path + " changed JSON type between batch-1 and batch-2 builds.";
        return false;
    }
    if (b1.is_object()) {
        // Equal field counts, together with finding every field of b1 in b2, prove that both
        // objects have the same fields.
        if (b1.size() != b2.size()) {
            error = path + " changed object fields between batch-1 and batch-2 builds.";
            return false;
        }
        for (auto it = b1.begin(); it != b1.end(); ++it) {
            const std::string &key = it.key();
            const auto other = b2.find(key);
            if (other == b2.end()) {
                error = path + " lost field '" + key + "' in the batch-2 build.";
                return false;
            }
            // Each hash names the text of its own build and neither describes the generalized
            // document, so a difference here is not an error and the batch-1 hash is not carried
            // over.
            if (key == "canonical_hash") {
                out[key] = "";
                continue;
            }
            // These lists are the one place where a difference can become symbolic. A value that
            // is not an array goes through the ordinary comparison below.
            if ((key == "reshape_dims" || key == "view_dims") && it->is_array()) {
                if (!generalizeDimensionList(out[key], *it, *other, key, path, error))
                    return false;
                continue;
            }
            if (!generalizeBatchDependentJson(out[key], *it, *other, path + "." + key, error))
                return false;
        }
        return true;
    }
    if (b1.is_array()) {
        if (b1.size() != b2.size()) {
            error = path + " changed array length between batch-1 and batch-2 builds.";
            return false;
        }
        for (size_t i = 0; i < b1.size(); ++i)
            if (!generalizeBatchDependentJson(out[i], b1[i], b2[i], path + "[" + std::to_string(i) + "]", error))
                return false;
        return true;
    }
    // Nothing is written for equal leaves, which is why out has to start as a copy of b1.
    if (leafValuesEqual(b1, b2))
        return true;
    // Two samples do not reveal how a plain value depends on the batch, so it is refused. A mean
    // scale captured as 1.0 and 0.5, for instance, ends here with both numbers in the message.
    error = path + " captured a concrete batch-dependent value (batch-1=" + b1.dump() + ", batch-2=" + b2.dump() + ").";
    return false;
}

}  // namespace

// Builds the expression at batch sizes 1 and 2 and hands both to the overload below. Exceptions
// are turned into a failure reason, so a layer that cannot be serialized does not fail at this
// point. The analyzed flag is set first and therefore also covers failed attempts.
void CustomLayer::analyzeSerializableExpression(const Interface &inputInterface) const {
    _serializationAnalyzed = true;
    serializableExpressionDefinition.reset();
    _serializationFailureReason.clear();
    try {
        if (_outputInterfaces.empty())
            VexaImplementation::VexaError::throwFailedCheck("!outputInterfaces.empty()",
                                                            "DeepLearning/Api/Layers/Learning/CustomLayer", 684,
                                                            "analyzeSerializableExpression");
        const SerializationProbe probe1 = buildExpressionForBatch(inputInterface, 1, &_outputInterfaces.front());
        const SerializationProbe probe2 = buildExpressionForBatch(inputInterface, 2, &_outputInterfaces.front());
        analyzeSerializableExpression(probe1, probe2);
    } catch (const std::exception &e) {
        // The overload can also throw outside its own try blocks, for example while querying
        // shapes in probeCheck, so the result is cleared here as well.
        serializableExpressionDefinition.reset();
        _serializationFailureReason = std::string("batch-polymorphism probe failed: ") + e.what();
    }
}

// Ends with either a verified definition or a null one and a recorded reason. Identical builds are
// used directly, differing ones are generalized first, and both routes must pass verifyCandidate
// for each batch size.
void CustomLayer::analyzeSerializableExpression(const SerializationProbe &probe1, const SerializationProbe &probe2) const {
    _serializationAnalyzed = true;
    serializableExpressionDefinition.reset();
    _serializationFailureReason.clear();
    // Evaluation stops at the first failing probe, so the recorded reason belongs to that build
    // and is not overwritten by the second.
    if (!probeCheck(probe1, 1) || !probeCheck(probe2, 2))
        return;
    if (probe1.build.expressionDefinition == nullptr || probe2.build.expressionDefinition == nullptr) {
        _serializationFailureReason =
            "the builder did not provide an ExpressionDefinition for both batch-polymorphism probes";
        return;
    }
    const json j1 = probe1.build.expressionDefinition->architectureJson();
    const json j2 = probe2.build.expressionDefinition->architectureJson();
    // Equal documents mean the builder captured nothing from the batch, so the batch-1 definition
    // serves unchanged. It is copied before validation, and it is still tried on both probes.
    if (j1 == j2) {
        try {
            auto copy = std::make_shared<ExpressionDefinition>(*probe1.build.expressionDefinition);
            copy->validate();
            verifyCandidate(*copy, probe1, 1);
            verifyCandidate(*copy, probe2, 2);
            // The member is assigned after all checks have passed, so an exception on the way
            // leaves it null.
            serializableExpressionDefinition = std::move(copy);
        } catch (const std::exception &e) {
            _serializationFailureReason = e.what();
        }
        return;
    }
    // This comes after the equality test on purpose: CUDA kernels that are the same for both
    // batches are accepted above, and those that would need rewriting stop here.
    if (probe1.build.expressionDefinition->hasCudaKernelExpressions() ||
        probe2.build.expressionDefinition->hasCudaKernelExpressions()) {
        _serializationFailureReason =
            "batch-dependent CUDA-kernel expressions require an explicitly supplied symbolic ExpressionDefinition; Vexa "
            "will not rewrite a signed CUDA expression during batch-polymorphism analysis";
        return;
    }
    json generalized = j1;
    std::string error;
    if (!generalizeBatchDependentJson(generalized, j1, j2, "expression", error)) {
        _serializationFailureReason = error;
        return;
    }
    try {
        auto candidate = std::make_shared<ExpressionDefinition>(ExpressionDefinition::deserialize(generalized, false, "", ""));
        candidate->validate();
        // Symbolic dimensions are a deduction from two samples, so the candidate has to reproduce
        // the output shapes and dtypes of both builds before it is kept.
        verifyCandidate(*candidate, probe1, 1);
        verifyCandidate(*candidate, probe2, 2);
        serializableExpressionDefinition = std::move(candidate);
    } catch (const std::exception &e) {
        _serializationFailureReason = e.what();
    }
}

// Rejects builds that depend on state held outside the expression definition, then compares the
// outputs with the layer's declared ones. On failure it records a reason naming the batch size and
// returns false.
bool CustomLayer::probeCheck(const SerializationProbe &probe, uint64_t batchSize) const {
    const std::string builder = "the batch-" + std::to_string(batchSize) + " builder ";
    const VexaImplementation::DynamicExpressionBuild &build = probe.build;
    const auto fail = [&](const std::string &reason) {
        _serializationFailureReason = builder + reason;
        return false;
    };
    if (!build.tensorScalarInputs.empty())
        return fail("uses tensor-backed runtime scalars, which an ExpressionDefinition alone cannot reconstruct");
    if (!build.requestedOutputShapes.empty())
        return fail("supplies runtime output-shape overrides, which an ExpressionDefinition alone cannot reconstruct");
    if (build.preForwardHook)
        return fail("installs a pre-forward callback, which cannot be serialized as an ExpressionDefinition");
    // A definition stores names but no tensors, so each bound tensor must be the one the probe
    // supplied under that name. Declared inputs that the builder leaves unbound are not examined
    // here.
    for (const auto &[name, tensor] : build.stampInputs) {
        const auto given = probe.inputs.find(name);
        if (given == probe.inputs.end() || given->second != tensor)
            return fail("remaps or synthesizes tensor input '" + name +
                        "'; saved CustomLayer expressions must bind declared inputs directly");
    }
    for (const auto &[name, tensor] : build.preallocatedOutputs) {
        const auto given = probe.outputs.find(name);
        if (given == probe.outputs.end() || given->second != tensor)
            return fail("remaps or synthesizes preallocated output '" + name +
                        "'; saved CustomLayer expressions must bind caller-provided outputs directly");
    }
    const auto shapes = build.equation->getOutputShapes(build.stampInputs, build.tensorScalarInputs);
    const auto types = build.equation->getOutputDataTypes(build.stampInputs);
    for (const std::string &name : _outputNames) {
        const Interface &logicalOutputs = _outputInterfaces.front();
        const auto logical = logicalOutputs.find(name);
        const auto shape = shapes.find(name);
        const auto type = types.find(name);
        if (logical == logicalOutputs.end() || shape == shapes.end() || type == types.end())
            return fail("did not produce declared output '" + name + "'");
        std::vector<uint64_t> expected;
        // Declared outputs normally omit the batch dimension, so a logical [16] is expected as [2,
        // 16] in the batch-2 probe. Names whose shape already includes it are compared unchanged.
        if (_batchIncludedOutputNames.count(name) == 0)
            expected.push_back(batchSize);
        const std::vector<uint64_t> dimensions = logical->second.getDimensions();
        expected.insert(expected.end(), dimensions.begin(), dimensions.end());
        if (shape->second != expected || type->second != logical->second.getDataType())
            return fail("output '" + name +
                        "' does not match its logical TensorSpec after adding the placement batch dimension");
    }
    return true;
}

// Compiles the candidate, or takes it from the cache, and compares its output shapes and dtypes
// with those of the probe's own equation. Values are not computed or compared.
void CustomLayer::verifyCandidate(const ExpressionDefinition &candidate, const SerializationProbe &probe,
                                  uint64_t batchSize) const {
    const std::shared_ptr<FusedEquation> equation = candidateEquations().equationFor(candidate);
    const VexaImplementation::DynamicExpressionBuild &build = probe.build;
    // Both equations receive the same stamp inputs, so any difference comes from the candidate,
    // such as a symbolic dimension that resolves differently from the one the builder wrote.
    const auto candidateShapes = equation->getOutputShapes(build.stampInputs, build.tensorScalarInputs);
    const auto probeShapes = build.equation->getOutputShapes(build.stampInputs, build.tensorScalarInputs);
    const auto candidateTypes = equation->getOutputDataTypes(build.stampInputs, {});
    const auto probeTypes = build.equation->getOutputDataTypes(build.stampInputs, {});
    for (const std::string &name : _outputNames) {
        const auto cs = candidateShapes.find(name);
        const auto ps = probeShapes.find(name);
        const auto ct = candidateTypes.find(name);
        const auto pt = probeTypes.find(name);
        // An output missing on either side counts as a mismatch. The exception is caught in
        // analyzeSerializableExpression, where its text becomes the failure reason.
        if (cs == candidateShapes.end() || ps == probeShapes.end() || ct == candidateTypes.end() ||
            pt == probeTypes.end() || cs->second != ps->second || ct->second != pt->second)
            throw std::runtime_error("serialized expression changed output '" + name + "' for batch " +
                                     std::to_string(batchSize));
    }
}

}  // namespace Vexa
