// The element-wise absolute percentage error; see ElementWiseLosses.h.
#include "Utilities/TensorOperations/Loss/ElementWiseLosses.h"

#include "Utilities/TensorOperations/Loss/ElementWiseLossKernels.cuh"

#include <cmath>

using namespace VexaLossElements;

namespace {

/// fp32 arithmetic: the denominator moved away from zero, IEEE divisions and square root, clips.
__device__ inline float percentageErrorFloat(float l, float p, bool computeGradient, float epsilon,
                                             float maxMagnitude, float &gradient) {
    float d = l;
    if (epsilon > 0.0f)
        d = l < 0.0f ? (l <= -epsilon ? l : -epsilon) : (l > epsilon ? l : epsilon);
    const float diff = p - d;
    float loss = fabsf(diff / d) * 100.0f;
    if (maxMagnitude > 0.0f)
        loss = loss < maxMagnitude ? loss : maxMagnitude;
    float g = 0.0f;
    if (computeGradient) {
        const float a = diff * diff, b = d * d;
        const float s = sqrtf(a / b);
        g = ((diff * 100.0f) * s) / a;
        if (maxMagnitude > 0.0f)
            g = (g >= maxMagnitude || isnan(g)) ? maxMagnitude : (g < -maxMagnitude ? -maxMagnitude : g);
    }
    if (l == p) {
        loss = 0.0f;
        g = 0.0f;
    }
    gradient = g;
    return loss;
}

/// fp16 arithmetic for fp16 predictions and loss: constants rounded to fp16 once, every step
/// rounded to fp16, the CUDA fp16 division and square root.
__device__ inline __half percentageErrorHalf(__half l, __half p, bool computeGradient, float epsilon,
                                             float maxMagnitude, __half &gradient) {
    const __half epsilonH = __float2half_rn(epsilon), maxH = __float2half_rn(maxMagnitude);
    const __half hundred = __float2half_rn(100.0f), zero = __float2half_rn(0.0f);
    const float lf = __half2float(l), ef = __half2float(epsilonH);
    __half d = l;
    if (ef > 0.0f)
        d = lf < 0.0f ? (lf <= -ef ? l : __hneg(epsilonH)) : (lf > ef ? l : epsilonH);
    const __half diff = __hsub(p, d);
    __half loss = __hmul(__habs(__hdiv(diff, d)), hundred);
    if (maxMagnitude > 0.0f)
        loss = __half2float(loss) < __half2float(maxH) ? loss : maxH;
    __half g = zero;
    if (computeGradient) {
        const __half a = __hmul(diff, diff), b = __hmul(d, d);
        const __half s = hsqrt(__hdiv(a, b));
        g = __hdiv(__hmul(hundred, __hmul(diff, s)), a);
        if (maxMagnitude > 0.0f) {
            const float gf = __half2float(g), mf = __half2float(maxH);
            g = !(gf < mf) ? maxH : (!(gf > -mf) ? __hneg(maxH) : g);
        }
    }
    if (__half2float(l) == __half2float(p)) {
        loss = zero;
        g = zero;
    }
    gradient = g;
    return loss;
}

struct PercentageErrorRule {
    template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
    __device__ static LOSS_TYPE element(LABEL_TYPE label, PREDICTION_TYPE prediction, bool computeGradient,
                                        const ElementWiseLossParameters &parameters, PREDICTION_TYPE &gradient) {
        if constexpr (std::is_same_v<PREDICTION_TYPE, __half> && std::is_same_v<LOSS_TYPE, __half> &&
                      (std::is_same_v<LABEL_TYPE, __half> || std::is_same_v<LABEL_TYPE, float>)) {
            __half l;
            if constexpr (std::is_same_v<LABEL_TYPE, __half>)
                l = label;
            else
                l = __float2half_rn(label);
            return percentageErrorHalf(l, prediction, computeGradient, parameters.epsilon, parameters.maxMagnitude,
                                       gradient);
        } else {
            float g;
            const float loss = percentageErrorFloat(labelToFloat(label), toFloat(prediction), computeGradient,
                                                    parameters.epsilon, parameters.maxMagnitude, g);
            if (computeGradient)
                gradient = fromFloat<PREDICTION_TYPE>(g);
            return fromFloat<LOSS_TYPE>(loss);
        }
    }
};

}  // namespace

template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
void launchMeanAbsolutePercentageError(void *labels_d, void *predictions_d, void *loss_d, void *gradient_d,
                                       uint32_t predictionsPerExample, uint32_t batchSize, bool computeGradient,
                                       VexaImplementation::Stream stream, float epsilon, float maxMagnitude) {
    launchElementWiseLoss<PercentageErrorRule, LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE>(
        "launchMeanAbsolutePercentageError", labels_d, predictions_d, loss_d, gradient_d, predictionsPerExample,
        batchSize, computeGradient, stream, ElementWiseLossParameters{epsilon, maxMagnitude});
}

#define VEXA_INSTANTIATE_MAPE(L, P, O)                                                                          \
    template void launchMeanAbsolutePercentageError<L, P, O>(void *, void *, void *, void *, uint32_t, uint32_t, \
                                                             bool, VexaImplementation::Stream, float, float);
VEXA_ELEMENT_WISE_LOSS_INSTANCES(VEXA_INSTANTIATE_MAPE)
