// The custom optimizer's sparse-row updates of embedding tables: the fused form handed to the
// embedding and the standalone plan over gradient buffers of its own.
#include "DeepLearning/Implementation/Layers/Optimizers/CustomOptimizer.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/Expression/SparseRowUpdate/SparseRowUpdatePlan.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

void requireSparseSupport(bool supported) {
    if (!supported) throw std::runtime_error("CustomOptimizer does not support sparse row gradients.");
}

// Callers index dims[0] and dims[1] only after this has passed. An empty table or a zero-width row
// is rejected along with a wrong rank.
void requireEmbeddingTableShape(const Tensor &weights) {
    const std::vector<uint64_t> dims = weights.getDimensions();
    if (dims.size() != 2 || dims[0] == 0 || dims[1] == 0)
        throw std::invalid_argument("Sparse CustomOptimizer weights tensor must have shape [vocabulary_size, embedding_dim].");
}

// Picks the narrowest type that holds the vocabulary size itself, not just the last row id. The
// row count is stored in this type too and can reach the vocabulary size: 65535 rows give UINT16,
// while 65536 give UINT32, although the last id, 65535, would still fit in 16 bits.
DataType rowTypeFor(uint64_t vocabularySize) {
    if (vocabularySize < (uint64_t{1} << 16)) return DataType::UINT16;
    if (vocabularySize < (uint64_t{1} << 32)) return DataType::UINT32;
    return DataType::UINT64;
}

}  // namespace

// Turns the update into bindings and outputs that a sparse-row plan can be compiled from. The
// gradient must agree with the weights in both vocabulary size and embedding width, and both are
// checked before any state tensor is created.
SparseRowOptimizerExpression CustomOptimizer::toSparseRowUpdateExpression(const Tensor &weights,
                                                                          SparseRowGradient &gradient) {
    requireSparseSupport(sparseRowGradientsSupported);
    validateReadyToBuildExpression(weights);
    gradient.validate();
    requireEmbeddingTableShape(weights);
    const std::vector<uint64_t> dims = weights.getDimensions();
    if (dims[1] != gradient.embeddingDim)
        throw std::invalid_argument("Sparse CustomOptimizer sparse-gradient embedding dimension does not match weights.");
    if (dims[0] != gradient.vocabularySize)
        throw std::invalid_argument("Sparse CustomOptimizer sparse-gradient vocabulary size does not match weights.");
    // Has to come before the binding loop, which requires storage for every state spec.
    ensureStateParameters(weights);

    // The empty prefix must match the one sparseRowUpdateRuntimeScalars passes, or the scalars
    // supplied at run time would not carry the names used in the expression.
    const CustomOptimizerUpdateContext context(weights, Expression::input("gradient", DataType::FP32, DataType::FP32),
                                               "", CustomOptimizerUpdateContext::Mode::SparseRows);
    const CustomOptimizerUpdateExpression update = buildAndValidateUpdateExpression(context);

    SparseRowOptimizerExpression result;
    const std::set<std::string> read = inputNamesRead(update);
    const auto bind = [&](const std::string &name, const Tensor &tensor, uint32_t indexing) {
        if (read.count(name)) result.inputBindings[name] = SparseRowUpdateTensorBinding{tensor, indexing};
    };
    // The weights have one row per vocabulary entry, whereas gradient.values has one per slot of
    // the sparse gradient, so the two are bound with different indexing values.
    bind("weights_in", weights, 1);
    bind("gradient", gradient.values, 0);
    for (const CustomOptimizerStateSpec &spec : getStateSpecs()) {
        const std::optional<Tensor> storage = getStateTensor(spec.name);
        VEXA_CHECK(storage.has_value());
        bind(spec.name + "_in", *storage, 1);
    }
    // Only what the update writes: a state the builder leaves out keeps its value.
    result.outputTensors = preallocatedOutputTensors(update, weights);
    result.outputs = Expression::outputs(update).physicalOutputs();
    return result;
}

// One-time setup of the standalone path: allocates the gradient buffers, creates the state,
// compiles the plan, and returns the gradient record for the caller to fill.
SparseRowGradient CustomOptimizer::compileSparseRows(const Tensor &weights, uint64_t maxSparseRows,
                                                     Stream &gradientUpdateStream) {
    requireSparseSupport(sparseRowGradientsSupported);
    VEXA_CHECK(!compiled);
    VEXA_CHECK(gradientUpdateStream.isInitialized());
    VEXA_CHECK(weights.isInitialized());
    VEXA_CHECK(weights.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    requireEmbeddingTableShape(weights);
    const std::vector<uint64_t> dims = weights.getDimensions();
    if (maxSparseRows == 0) throw std::invalid_argument("Sparse CustomOptimizer maxSparseRows must be non-zero.");
    if (maxSparseRows > dims[0])
        throw std::invalid_argument("Sparse CustomOptimizer maxSparseRows cannot exceed the embedding vocabulary size.");
    // Recorded before ensureStateParameters, which creates the state on this stream.
    this->gradientUpdateStream = gradientUpdateStream;
    this->weights = weights;

    SparseRowGradient gradient;
    gradient.capacity = maxSparseRows;
    gradient.vocabularySize = dims[0];
    gradient.embeddingDim = dims[1];
    gradient.rowDataType = rowTypeFor(dims[0]);
    gradient.accumulationDataType = DataType::FP32;
    // Guards the maxSparseRows + 1 below, which would wrap to 0.
    if (maxSparseRows == std::numeric_limits<uint64_t>::max())
        throw std::overflow_error("SparseRowGradient row storage capacity exceeds uint64_t range.");
    const TensorPlacement placement = weights.getPlacement();
    // The row list has one entry more than there are value rows. With maxSparseRows = 1000 and a
    // width of 64, rows holds 1001 entries, values is 1000 x 64 and numRows is a single element.
    gradient.rows = Tensor(placement, TensorDescriptor(gradient.rowDataType, {maxSparseRows + 1}));
    gradient.values = Tensor(placement, TensorDescriptor(DataType::FP32, {maxSparseRows, dims[1]}));
    gradient.numRows = Tensor(placement, TensorDescriptor(gradient.rowDataType, {1}));
    gradient.validate();
    sparseRowGradient = gradient;
    VEXA_CHECK(sparseRowGradient.has_value());
    ensureStateParameters(weights);

    // This runs ensureStateParameters a second time, which then only checks the tensors created
    // above.
    SparseRowOptimizerExpression update = toSparseRowUpdateExpression(weights, *sparseRowGradient);
    sparseUpdatePlan = SparseRowUpdatePlan::compile(update.outputs, sparseRowGradient->rows, sparseRowGradient->numRows,
                                                    update.inputBindings, update.outputTensors,
                                                    placement.getDeviceNum());
    // Set last, so an exception in an earlier step does not leave the optimizer marked as
    // compiled.
    compiled = true;
    return *sparseRowGradient;
}

// The checks run before the scalars are built, because a scalar builder may advance a step counter
// and a rejected call should not count as a step.
void CustomOptimizer::updateSparseRows(uint32_t batchSize) {
    VEXA_CHECK(compiled);
    VEXA_CHECK(sparseRowGradient.has_value());
    VEXA_CHECK(sparseUpdatePlan != nullptr);
    sparseRowGradient->validate();
    const ScalarMap scalars = sparseRowUpdateRuntimeScalars(batchSize);
    sparseUpdatePlan->run(scalars, gradientUpdateStream);
}

Optimizer::ScalarMap CustomOptimizer::sparseRowUpdateRuntimeScalars(uint32_t batchSize) {
    return denseUpdateRuntimeScalars(batchSize, "");
}

}  // namespace VexaImplementation
