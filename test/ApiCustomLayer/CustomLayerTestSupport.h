// Expressions, networks and host batches shared by the interface custom layer tests.
#pragma once

#include "DeepLearning/Api/Initializers/UniformRandom.h"
#include "DeepLearning/Api/Layers/Learning/CustomLayer.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Api/Parameter/ParameterSpecification.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CustomLayerTest {

using Vexa::Tensor;
using VexaImplementation::DataType;
using VexaImplementation::DynamicExpression;
using VexaImplementation::Expression;
using VexaImplementation::ExpressionDefinition;

// The definition is made once, before any tensor is bound, so the expression cannot depend on the
// batch size. Input and output names come from the expression, which lets tests leave the name
// lists empty.
inline DynamicExpression fromOutputs(const VexaImplementation::Outputs &outputs) {
    return DynamicExpression::fromExpressionDefinition(ExpressionDefinition::fromOutputs(outputs));
}

/// A builder that writes its expression for the bound tensors (so it may depend on their shapes),
/// carrying the definition of what it built, as a user's shape-aware expression does.
using ShapeAwareOutputs =
    std::function<VexaImplementation::Outputs(const std::unordered_map<std::string, VexaImplementation::Tensor> &)>;

// The names are passed in because the expression does not exist until tensors are bound. They have
// to match what `make` reads and returns.
inline DynamicExpression shapeAware(std::vector<std::string> inputs, std::vector<std::string> outputs,
                                    ShapeAwareOutputs make) {
    // `make` is captured by value because the callback is kept and runs after this function has
    // returned, once for every build.
    return DynamicExpression(std::move(inputs), std::move(outputs),
                             [make](const auto &bound, const auto &requested, VexaImplementation::Stream &stream) {
                                 // The compiled build and the definition below both come from this
                                 // one object, so they describe the same expression for the same
                                 // bound shapes.
                                 const VexaImplementation::Outputs built = make(bound);
                                 VexaImplementation::DynamicExpressionBuild build =
                                     VexaImplementation::DynamicExpressionBuild::compiled(built.physicalOutputs(), bound,
                                                                                           requested, stream);
                                 // The definition holds the sizes of this particular build. The
                                 // layer compares those of two batch sizes to find what follows
                                 // the batch; without this assignment it refuses construction, as
                                 // the definition-free case in CustomLayerTest.cpp shows.
                                 build.expressionDefinition =
                                     std::make_shared<ExpressionDefinition>(ExpressionDefinition::fromOutputs(built));
                                 return build;
                             });
}

// Reads the leading dimension of the bound tensor, which is 1 or 2 while the layer probes its
// expression. An input declared as batch-included has its own first dimension there instead. A
// name that is not bound throws from at().
inline uint64_t batchOf(const std::unordered_map<std::string, VexaImplementation::Tensor> &bound, const std::string &name) {
    return bound.at(name).getDescriptor().getDimensions().front();
}

// Both types are FP32, so tests using this helper should bind FP32 tensors.
inline Expression in(const std::string &name) { return Expression::input(name, DataType::FP32, DataType::FP32); }

// The dimensions are per example, without the batch: {4} here goes with a host batch of
// {batchSize, 4}. The returned tensor is the handle that layers and outputs connect to.
inline Tensor networkInput(Vexa::Network &network, const std::string &name, std::vector<uint64_t> dimensions) {
    return Vexa::NetworkInput::Builder()
        .network(network)
        .name(name)
        .dimensions(dimensions)
        .dataType(DataType::FP32)
        .build()
        .getFeatureOutput()
        .value();
}

// `name` becomes the key of this tensor in the map that infer() returns.
inline void networkOutput(Vexa::Network &network, const std::string &name, const Tensor &tensor) {
    Vexa::NetworkOutput::Builder().network(network).name(name).inputTensor(tensor).dataType(DataType::FP32).build();
}

/// A parameter whose every element starts at `value`.
inline std::shared_ptr<Vexa::ParameterSpecification> constantParameter(const std::string &name,
                                                                       std::vector<uint64_t> shape, float value) {
    // An equal minimum and maximum turn the random initializer into a constant, so tests can
    // compute expected values without reading the parameter back.
    std::shared_ptr<Vexa::Initializer> initializer = Vexa::UniformRandom::Builder().minValue(value).maxValue(value).build();
    // The name has to match an input the expression reads, because the layer refuses a parameter
    // its expression does not mention.
    return std::make_shared<Vexa::ParameterSpecification>(Vexa::ParameterSpecification::Builder()
                                                              .name(name)
                                                              .shape(shape)
                                                              .dtype(DataType::FP32)
                                                              .initializer(initializer)
                                                              .trainable(true)
                                                              .build());
}

// Here the dimensions include the batch, and `value` receives the flat element index across the
// whole batch. In a {2, 4} batch index 5 is the second element of the second row.
inline VexaImplementation::Tensor hostBatch(std::vector<uint64_t> dimensions, const std::function<float(uint64_t)> &value) {
    VexaImplementation::Tensor tensor(
        VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
        VexaImplementation::TensorDescriptor(DataType::FP32, dimensions));
    // The elements are written straight through the pointer, which works because the tensor was
    // placed in CPU memory above.
    for (uint64_t i = 0; i < tensor.getTotalNumElements(); ++i)
        tensor.getMemPtr<float>()[i] = value(i);
    return tensor;
}

// Reads the elements as float through a host pointer, so the tensor has to be FP32 in host memory.
// The values are copied, so the vector stays valid after the tensor is gone.
inline std::vector<float> hostValues(const VexaImplementation::Tensor &tensor) {
    const float *data = tensor.getMemPtr<float>();
    return std::vector<float>(data, data + tensor.getTotalNumElements());
}

/// Places `network` for inference on GPU 0 and waits for its initialization.
inline std::shared_ptr<Vexa::PlacedNetwork> placeForInference(Vexa::Network &network, uint32_t batchSize) {
    // place() reports its pending work through these events. Each one is waited for before the
    // network is returned, so that inference does not start before the parameters are set.
    std::vector<VexaImplementation::Event> events;
    auto placed = network.place(batchSize, events, true);
    for (VexaImplementation::Event &event : events)
        event.synchronize();
    // One slot each way is enough here, since the tests run a single inference on a placed
    // network.
    placed->preallocateInputSlots(1);
    placed->preallocateOutputSlots(1);
    return placed;
}

}  // namespace CustomLayerTest
