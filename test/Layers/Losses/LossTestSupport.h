// Helpers of the loss tests: fp16/fp32 tensors built from and read back as floats, and the chain
// predictions head -> loss <- labels head, loss -> next layer -> reader.
#pragma once

#include "DeepLearning/Implementation/Layers/Loss.h"

#include "../Framework/LayerTestDoubles.h"

#include <cuda_fp16.h>

#include <vector>

namespace VexaTest {

/// A GPU tensor of `dataType` (fp16, fp32, or an unsigned or boolean integer type) holding `values`.
inline Tensor uploadAs(DataType dataType, std::vector<uint64_t> dims, const std::vector<float> &values) {
    switch (dataType) {
        case DataType::FP16: {
            std::vector<__half> converted;
            for (const float value : values)
                converted.push_back(__float2half(value));
            return deviceTensor<__half>(dataType, dims, converted);
        }
        case DataType::UINT8:
        case DataType::BOOLEAN:
            return deviceTensor<uint8_t>(dataType, dims, std::vector<uint8_t>(values.begin(), values.end()));
        case DataType::UINT32:
            return deviceTensor<uint32_t>(dataType, dims, std::vector<uint32_t>(values.begin(), values.end()));
        default:
            return deviceTensor<float>(dataType, dims, values);
    }
}

/// An fp16 or fp32 tensor's contents as floats, after the device finished.
inline std::vector<float> downloadAsFloat(const Tensor &tensor) {
    if (tensor.getDataType() == DataType::FP32)
        return readTensor<float>(tensor);
    std::vector<float> values;
    for (const __half value : readTensor<__half>(tensor))
        values.push_back(__half2float(value));
    return values;
}

/// `values` after a round trip through `dataType`.
inline std::vector<float> roundedTo(DataType dataType, const std::vector<float> &values) {
    return downloadAsFloat(uploadAs(dataType, {values.size()}, values));
}

inline void expectNear(const std::vector<float> &actual, const std::vector<float> &expected, double tolerance,
                       const char *what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance * (1.0 + std::abs(expected[i]))) << what << " element " << i;
}

/// predictions head -> loss (4289) <- labels head (4290), loss -> `next` -> reader, all compiled and
/// initialised. The predictions head wants its gradient, as a trainable layer would.
struct LossChain {
    CallLog log;
    Stream predictionsStream{0}, labelsStream{0};
    ProbeLayer predictionsHead{"predictions", log}, labelsHead{"labels", log}, reader{"reader", log};

    LossChain(VexaImplementation::Loss &loss, Layer &next, Tensor predictions, std::optional<Tensor> labels) {
        predictionsHead.makeSource(predictions, predictionsStream);
        predictionsHead.wantsGradient = true;
        predictionsHead.connectToNextLayer(&loss, 0, VexaImplementation::Loss::predictionsConnectionType);
        if (labels.has_value()) {
            labelsHead.makeSource(labels.value(), labelsStream);
            labelsHead.connectToNextLayer(&loss, 0, VexaImplementation::Loss::labelsConnectionType);
        }
        loss.connectToNextLayer(&next);
        next.connectToNextLayer(&reader);
        for (Layer *layer : {(Layer *)&predictionsHead, (Layer *)&labelsHead, (Layer *)&loss, &next, (Layer *)&reader}) {
            if (layer == &labelsHead && !labels.has_value())
                continue;
            layer->compile();
            layer->initialize();
        }
    }
    /// One batch with `validExamples` valid rows (0: all), predictions first.
    void send(uint32_t validExamples, bool validationPass = false) {
        predictionsHead.forward(std::nullopt, validationPass, validExamples);
        labelsHead.forward(std::nullopt, validationPass, validExamples);
    }
};

}  // namespace VexaTest
