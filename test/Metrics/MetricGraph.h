// A metric between two source layers on the emulated GPU: predictions (or values) and labels (or
// weights) are written by the test and sent as one batch.
#pragma once

#include "DeepLearning/Implementation/Layers/Metric.h"
#include "Layers/Framework/LayerTestDoubles.h"
#include "Support/DeviceTensors.h"

#include <cuda_runtime_api.h>

#include <gtest/gtest.h>

#include <vector>

namespace MetricTest {

using namespace VexaImplementation;

template <typename T>
void upload(const Tensor &tensor, const std::vector<T> &values) {
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(values.size() * sizeof(T), tensor.getArraySizeInBytes());
    ASSERT_EQ(cudaMemcpy(const_cast<Tensor &>(tensor).getMemPtr<void>(), values.data(), tensor.getArraySizeInBytes(),
                         cudaMemcpyHostToDevice),
              cudaSuccess);
}

/// predictions source -> metric <- labels source, metric -> value reader (labels only when the metric takes them).
struct MetricGraph {
    VexaTest::CallLog log;
    Stream predictionsStream{0}, labelsStream{0};
    VexaTest::ProbeLayer predictions{"predictions", log}, labels{"labels", log}, valueReader{"valueReader", log};
    Metric &metric;
    Tensor predictionsTensor, labelsTensor;

    MetricGraph(Metric &metric, Tensor predictionsTensor, std::optional<Tensor> labelsTensor,
                int labelsConnectionType = Metric::labelsConnectionType)
        : metric(metric), predictionsTensor(predictionsTensor) {
        predictions.makeSource(predictionsTensor, predictionsStream);
        predictions.connectToNextLayer(&metric, 0, Metric::predictionsConnectionType);
        if (labelsTensor.has_value()) {
            this->labelsTensor = *labelsTensor;
            labels.makeSource(*labelsTensor, labelsStream);
            labels.connectToNextLayer(&metric, 0, labelsConnectionType);
        }
        // The metric value is created when the metric connects downstream, after both its inputs.
        metric.connectToNextLayer(&valueReader);
        std::vector<Layer *> layers = {&predictions, &metric, &valueReader};
        if (labelsTensor.has_value()) layers.push_back(&labels);
        for (Layer *layer : layers) {
            layer->compile();
            layer->initialize();
        }
    }

    /// Sends one batch with `validExamples` valid rows and returns the metric value.
    std::vector<float> run(uint32_t validExamples) {
        predictions.forward(std::nullopt, false, validExamples);
        if (labelsTensor.isInitialized()) labels.forward(std::nullopt, false, validExamples);
        return VexaTest::readTensor<float>(metric.getFeatureOutput().value());
    }
};

inline Tensor gpuTensor(DataType type, std::vector<uint64_t> dims) {
    return Tensor(VexaTest::gpu0(), TensorDescriptor(type, std::move(dims)));
}

}  // namespace MetricTest
