// The box IoU loss kernel: the loss and its gradient in one forward pass through dual numbers; see
// BoxIouLoss.h.
#include "Utilities/TensorOperations/Loss/BoxIouLoss.h"

#include "Utilities/TensorOperations/Loss/LossElements.cuh"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_fp16.h>

#include <cmath>

using VexaLossElements::fromFloat;

namespace {

struct Box4f {
    float x1, y1, x2, y2;
};

/// A value with its four partial derivatives, one per predicted coordinate (x1, y1, x2, y2).
struct D4 {
    float value;
    float partial[4];
};

__device__ inline D4 constant(float v) { return D4{v, {0.0f, 0.0f, 0.0f, 0.0f}}; }
__device__ inline D4 variable(float v, int k) {
    D4 r = constant(v);
    r.partial[k] = 1.0f;
    return r;
}
__device__ inline D4 operator+(const D4 &a, const D4 &b) {
    D4 r;
    r.value = a.value + b.value;
    for (int k = 0; k < 4; ++k)
        r.partial[k] = a.partial[k] + b.partial[k];
    return r;
}
__device__ inline D4 operator+(const D4 &a, float c) {
    D4 r = a;
    r.value = a.value + c;
    return r;
}
__device__ inline D4 operator-(const D4 &a, const D4 &b) {
    D4 r;
    r.value = a.value - b.value;
    for (int k = 0; k < 4; ++k)
        r.partial[k] = a.partial[k] - b.partial[k];
    return r;
}
__device__ inline D4 operator-(float c, const D4 &a) {
    D4 r;
    r.value = c - a.value;
    for (int k = 0; k < 4; ++k)
        r.partial[k] = -a.partial[k];
    return r;
}
__device__ inline D4 operator*(const D4 &a, const D4 &b) {
    D4 r;
    r.value = a.value * b.value;
    for (int k = 0; k < 4; ++k)
        r.partial[k] = a.partial[k] * b.value + a.value * b.partial[k];
    return r;
}
__device__ inline D4 operator*(const D4 &a, float c) {
    D4 r;
    r.value = a.value * c;
    for (int k = 0; k < 4; ++k)
        r.partial[k] = a.partial[k] * c;
    return r;
}
/// The quotient multiplies by the reciprocal of the denominator.
__device__ inline D4 operator/(const D4 &a, const D4 &b) {
    const float r = 1.0f / b.value;
    D4 q;
    q.value = a.value * r;
    for (int k = 0; k < 4; ++k)
        q.partial[k] = (a.partial[k] * b.value - a.value * b.partial[k]) * (r * r);
    return q;
}
/// Ties (and NaN in neither) pick the first argument; NaN in either picks the second.
__device__ inline D4 dmax(const D4 &a, const D4 &b) { return a.value >= b.value ? a : b; }
__device__ inline D4 dmin(const D4 &a, const D4 &b) { return a.value <= b.value ? a : b; }
__device__ inline D4 positiveLength(const D4 &a, const D4 &b) {
    const D4 d = b - a;
    return d.value >= 0.0f ? d : constant(0.0f);
}
__device__ inline D4 square(const D4 &a) { return a * a; }
__device__ inline D4 datan(const D4 &x) {
    D4 r;
    r.value = atanf(x.value);
    const float derivative = 1.0f / (1.0f + x.value * x.value);
    for (int k = 0; k < 4; ++k)
        r.partial[k] = x.partial[k] * derivative;
    return r;
}

__device__ inline float positiveLengthScalar(float a, float b) {
    const float d = b - a;
    return d >= 0.0f ? d : 0.0f;
}
__device__ inline float squareScalar(float x) { return x * x; }

/// 4/pi^2 evaluated in single precision as 4 / (pi_f * pi_f).
constexpr float kAspectRatioFactor = 0.405284703f;

/// The IoU-family loss over a number type T (D4 for the loss with derivatives, float for the loss
/// alone) and its operations, one formula for both.
template <typename T, typename Ops>
__device__ inline T boxIouLossFormula(BoxIouLossKind kind, const T (&p)[4], const T (&l)[4], float eps) {
    const T pw = Ops::positiveLength(p[0], p[2]), ph = Ops::positiveLength(p[1], p[3]);
    const T lw = Ops::positiveLength(l[0], l[2]), lh = Ops::positiveLength(l[1], l[3]);
    const T pArea = pw * ph, lArea = lw * lh;
    const T ix1 = Ops::max(p[0], l[0]), iy1 = Ops::max(p[1], l[1]);
    const T ix2 = Ops::min(p[2], l[2]), iy2 = Ops::min(p[3], l[3]);
    const T inter = Ops::positiveLength(ix1, ix2) * Ops::positiveLength(iy1, iy2);
    const T unionArea = Ops::max((pArea + lArea) - inter, Ops::constant(eps));
    const T iou = Ops::divide(inter, unionArea + eps);
    const T base = 1.0f - iou;
    if (kind != BoxIouLossKind::GIOU && kind != BoxIouLossKind::DIOU && kind != BoxIouLossKind::CIOU)
        return base;
    const T ew = Ops::positiveLength(Ops::min(p[0], l[0]), Ops::max(p[2], l[2]));
    const T eh = Ops::positiveLength(Ops::min(p[1], l[1]), Ops::max(p[3], l[3]));
    if (kind == BoxIouLossKind::GIOU) {
        const T enclosing = Ops::max(ew * eh, Ops::constant(eps));
        return base + Ops::divide(enclosing - unionArea, enclosing + eps);
    }
    const T c2 = Ops::max((Ops::square(ew) + Ops::square(eh)) + eps, Ops::constant(eps));
    const T dx = (p[0] + p[2]) - (l[0] + l[2]);
    const T dy = (p[1] + p[3]) - (l[1] + l[3]);
    const T rho2 = (Ops::square(dx) + Ops::square(dy)) * 0.25f;
    T loss = base + Ops::divide(rho2, c2);
    if (kind == BoxIouLossKind::CIOU) {
        const T v = Ops::square(Ops::atan(Ops::divide(lw, lh + eps)) - Ops::atan(Ops::divide(pw, ph + eps))) *
                    kAspectRatioFactor;
        const T alpha = Ops::divide(v, (base + v) + eps);
        loss = loss + alpha * v;
    }
    return loss;
}

struct DualOps {
    __device__ static D4 constant(float v) { return ::constant(v); }
    __device__ static D4 max(const D4 &a, const D4 &b) { return dmax(a, b); }
    __device__ static D4 min(const D4 &a, const D4 &b) { return dmin(a, b); }
    __device__ static D4 positiveLength(const D4 &a, const D4 &b) { return ::positiveLength(a, b); }
    __device__ static D4 square(const D4 &a) { return ::square(a); }
    __device__ static D4 divide(const D4 &a, const D4 &b) { return a / b; }
    __device__ static D4 atan(const D4 &a) { return datan(a); }
};

struct ScalarOps {
    __device__ static float constant(float v) { return v; }
    __device__ static float max(float a, float b) { return a >= b ? a : b; }
    __device__ static float min(float a, float b) { return a <= b ? a : b; }
    __device__ static float positiveLength(float a, float b) { return positiveLengthScalar(a, b); }
    __device__ static float square(float a) { return squareScalar(a); }
    __device__ static float divide(float a, float b) { return a / b; }
    __device__ static float atan(float a) { return atanf(a); }
};

template <typename T>
__device__ inline Box4f loadBox4(const T *boxes, unsigned int i) {
    const uint64_t base = static_cast<uint64_t>(i) * 4;
    if constexpr (std::is_same_v<T, float>) {
        const float4 v = reinterpret_cast<const float4 *>(boxes)[i];
        return Box4f{v.x, v.y, v.z, v.w};
    } else {
        const __half2 a = reinterpret_cast<const __half2 *>(boxes + base)[0];
        const __half2 b = reinterpret_cast<const __half2 *>(boxes + base)[1];
        return Box4f{__low2float(a), __high2float(a), __low2float(b), __high2float(b)};
    }
}

template <typename T>
__device__ inline void storeBox4(T *boxes, unsigned int i, const float (&values)[4]) {
    const uint64_t base = static_cast<uint64_t>(i) * 4;
    if constexpr (std::is_same_v<T, float>) {
        reinterpret_cast<float4 *>(boxes)[i] = make_float4(values[0], values[1], values[2], values[3]);
    } else {
        reinterpret_cast<__half2 *>(boxes + base)[0] = __floats2half2_rn(values[0], values[1]);
        reinterpret_cast<__half2 *>(boxes + base)[1] = __floats2half2_rn(values[2], values[3]);
    }
}

template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE, bool hasLossWeight>
__global__ void boxIouLossKernel(const LABEL_TYPE *labels_d, const PREDICTION_TYPE *predictions_d, LOSS_TYPE *loss_d,
                                 PREDICTION_TYPE *gradient_d, unsigned int numBoxes, BoxIouLossKind kind, float eps,
                                 bool computeGradient, float gradientScale, float lossWeight) {
    const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= numBoxes)
        return;
    const Box4f prediction = loadBox4(predictions_d, i), label = loadBox4(labels_d, i);
    if (computeGradient) {
        const D4 p[4] = {variable(prediction.x1, 0), variable(prediction.y1, 1), variable(prediction.x2, 2),
                         variable(prediction.y2, 3)};
        const D4 l[4] = {constant(label.x1), constant(label.y1), constant(label.x2), constant(label.y2)};
        const D4 loss = boxIouLossFormula<D4, DualOps>(kind, p, l, eps);
        loss_d[i] = fromFloat<LOSS_TYPE>(hasLossWeight ? loss.value * lossWeight : loss.value);
        const float s = hasLossWeight ? gradientScale * lossWeight : gradientScale;
        const float gradient[4] = {s * loss.partial[0], s * loss.partial[1], s * loss.partial[2], s * loss.partial[3]};
        storeBox4(gradient_d, i, gradient);
    } else {
        const float p[4] = {prediction.x1, prediction.y1, prediction.x2, prediction.y2};
        const float l[4] = {label.x1, label.y1, label.x2, label.y2};
        const float loss = boxIouLossFormula<float, ScalarOps>(kind, p, l, eps);
        loss_d[i] = fromFloat<LOSS_TYPE>(hasLossWeight ? loss * lossWeight : loss);
    }
}

}  // namespace

template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
void launchBoxIouLoss(void *labels_d, void *predictions_d, void *loss_d, void *gradient_d, unsigned int numBoxes,
                      BoxIouLossKind kind, float eps, bool computeGradient, float gradientScale,
                      std::optional<float> lossWeight, VexaImplementation::Stream stream) {
    if (numBoxes == 0)
        return;
    const dim3 grid((numBoxes + 255) / 256), block(256);
    const auto *labels = static_cast<const LABEL_TYPE *>(labels_d);
    const auto *predictions = static_cast<const PREDICTION_TYPE *>(predictions_d);
    auto *loss = static_cast<LOSS_TYPE *>(loss_d);
    auto *gradient = static_cast<PREDICTION_TYPE *>(gradient_d);
    if (lossWeight.has_value())
        vexaLaunch((boxIouLossKernel<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE, true>), grid, block, 0, stream.getStream(),
                   labels, predictions, loss, gradient, numBoxes, kind, eps, computeGradient, gradientScale,
                   *lossWeight);
    else
        vexaLaunch((boxIouLossKernel<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE, false>), grid, block, 0,
                   stream.getStream(), labels, predictions, loss, gradient, numBoxes, kind, eps, computeGradient,
                   gradientScale, 1.0f);
}

#define VEXA_INSTANTIATE_BOX_IOU(L, P, O)                                                                          \
    template void launchBoxIouLoss<L, P, O>(void *, void *, void *, void *, unsigned int, BoxIouLossKind, float,  \
                                            bool, float, std::optional<float>, VexaImplementation::Stream);
#define VEXA_INSTANTIATE_BOX_IOU_LABEL(L)       \
    VEXA_INSTANTIATE_BOX_IOU(L, __half, __half) \
    VEXA_INSTANTIATE_BOX_IOU(L, __half, float)  \
    VEXA_INSTANTIATE_BOX_IOU(L, float, __half)  \
    VEXA_INSTANTIATE_BOX_IOU(L, float, float)
VEXA_INSTANTIATE_BOX_IOU_LABEL(__half)
VEXA_INSTANTIATE_BOX_IOU_LABEL(float)
