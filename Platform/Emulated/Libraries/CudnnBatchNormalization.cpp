// The legacy cuDNN batch normalisation of the emulation: the derived parameter descriptor, forward
// inference, forward training (running averages, saved statistics) and backward, per activation or
// spatial, as one stream operation on the handle's stream; fp32, fp16 and bf16 data of 4 or 5 dims
// with any strides, fp32 parameters.
#include "Kernel/KernelWorkerPool.h"
#include "Libraries/CublasLt/LtElements.h"
#include "Libraries/CudnnTensorDescriptor.h"
#include "Libraries/LibraryHandles.h"
#include "Runtime/EntryPoint.h"

#include <VexaEmulation/KernelLibraryCalls.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace VexaEmulation;

namespace {

// Computes batch normalisation on host threads over the caller's buffers. Each of the three
// operations checks its arguments, copies the descriptors into DataLayout values and the scalars
// into floats, and submits a lambda holding those copies, so it needs neither descriptors nor
// scalars afterwards. Inside the lambda, Features turns feature and member numbers into memory
// offsets, and the worker pool splits the features into ranges. A feature is handled from start to
// end by one range: statistics first, then its data elements, then its parameter slot. Bad
// arguments come back as a status before anything is submitted.
struct DataLayout {
    cudnnDataType_t type = CUDNN_DATA_FLOAT;
    int nbDims = 0;
    int dims[CUDNN_DIM_MAX] = {};
    int strides[CUDNN_DIM_MAX] = {};
};

// Tests for null, then unset, then rank, then data type, and fills layout only when all of them
// pass. With parameters true just fp32 is accepted, because the operations read and write scale,
// bias and statistics through plain float pointers.
cudnnStatus_t layoutOf(cudnnTensorDescriptor_t descriptor, DataLayout &layout, bool parameters) {
    if (descriptor == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (!descriptor->set) return CUDNN_STATUS_BAD_PARAM_NOT_FINALIZED;
    if (descriptor->nbDims < 4 || descriptor->nbDims > 5) return CUDNN_STATUS_NOT_SUPPORTED;
    const cudnnDataType_t type = descriptor->dataType;
    if (parameters ? type != CUDNN_DATA_FLOAT
                   : (type != CUDNN_DATA_FLOAT && type != CUDNN_DATA_HALF && type != CUDNN_DATA_BFLOAT16))
        return CUDNN_STATUS_NOT_SUPPORTED_DATA_TYPE;
    layout.type = type;
    layout.nbDims = descriptor->nbDims;
    // Copies the full arrays, not just nbDims entries, so the descriptor's arrays must hold at
    // least CUDNN_DIM_MAX ints.
    std::memcpy(layout.dims, descriptor->dims, sizeof(layout.dims));
    std::memcpy(layout.strides, descriptor->strides, sizeof(layout.strides));
    return CUDNN_STATUS_SUCCESS;
}

// offset counts elements, not bytes, which is why the cast comes before the index: offset 3 is
// byte 6 of an fp16 array and byte 12 of an fp32 one. layoutOf has limited the type to three
// values, so the last line can take the remainder as fp32.
float load(const DataLayout &l, const void *base, int64_t offset) {
    if (l.type == CUDNN_DATA_HALF) return fp16ToFloat(static_cast<const uint16_t *>(base)[offset]);
    if (l.type == CUDNN_DATA_BFLOAT16) return bf16ToFloat(static_cast<const uint16_t *>(base)[offset]);
    return static_cast<const float *>(base)[offset];
}

// Counterpart of load. The callers compute in double and narrow to float first, so an fp16 or bf16
// result is rounded twice, to float and then to its stored type.
void store(const DataLayout &l, void *base, int64_t offset, float value) {
    if (l.type == CUDNN_DATA_HALF) static_cast<uint16_t *>(base)[offset] = floatToFp16(value);
    else if (l.type == CUDNN_DATA_BFLOAT16) static_cast<uint16_t *>(base)[offset] = floatToBf16(value);
    else static_cast<float *>(base)[offset] = value;
}

// Copying the bytes puts no alignment demand on the caller's pointer. The value is read as fp32
// whatever the data type, and during the API call, so the caller may reuse the variable once the
// call returns.
float scalar(const void *pointer) {
    float value;
    std::memcpy(&value, pointer, sizeof(value));
    return value;
}

/// The features a mode normalises separately (channels, or every channel and position) and the
/// members of each: memory offsets of a data tensor and the parameter offset of a feature.
struct Features {
    bool spatial;
    int64_t count, members, rest;  // rest: positions per channel
    // Both layouts are borrowed, so a Features must not outlive them. The operations build it
    // inside the submitted lambda from the lambda's own copies.
    const DataLayout *data;
    const DataLayout *parameters;

    // Unfolds a flat position into the axes after the channel, last axis fastest, and weighs each
    // part by that layout's stride. With H x W = 4 x 5, index 7 is W 2 and H 1, giving 2 *
    // strides[3] + 1 * strides[2]. The numbering depends on dims alone, so one index names the
    // same element in layouts with different strides.
    int64_t restOffset(const DataLayout &l, int64_t index) const {
        int64_t offset = 0;
        for (int axis = l.nbDims - 1; axis >= 2; --axis) {
            offset += (index % l.dims[axis]) * l.strides[axis];
            index /= l.dims[axis];
        }
        return offset;
    }
    // Splits feature and m back into sample n, channel c and position. With rest = 20, a spatial m
    // of 27 is sample 1, position 7 of channel feature; per activation it is the feature 27 that
    // means channel 1, position 7, and m is the sample. The layout is an argument because x, y and
    // the gradients may have different strides.
    int64_t member(const DataLayout &l, int64_t feature, int64_t m) const {
        const int64_t n = spatial ? m / rest : m, c = spatial ? feature : feature / rest,
                      position = spatial ? m % rest : feature % rest;
        return n * l.strides[0] + c * l.strides[1] + restOffset(l, position);
    }
    // Spatial mode has one slot per channel, hence position 0. The sample axis adds nothing, since
    // parametersMatch requires its size to be 1.
    int64_t parameter(int64_t feature) const {
        const int64_t c = spatial ? feature : feature / rest, position = spatial ? 0 : feature % rest;
        return c * parameters->strides[1] + restOffset(*parameters, position);
    }
};

// Data of 2 x 3 x 4 x 5 has rest = 20: spatial gives 3 features of 40 members, per activation 60
// features of 2 members. Both products are 120, so each data element belongs to exactly one
// feature.
Features featuresOf(cudnnBatchNormMode_t mode, const DataLayout &data, const DataLayout &parameters) {
    int64_t rest = 1;
    for (int axis = 2; axis < data.nbDims; ++axis) rest *= data.dims[axis];
    const bool spatial = mode != CUDNN_BATCHNORM_PER_ACTIVATION;
    return {spatial, spatial ? data.dims[1] : data.dims[1] * rest, spatial ? data.dims[0] * rest : data.dims[0], rest, &data,
            &parameters};
}

// Has to run before featuresOf, which treats whatever is not PER_ACTIVATION as spatial and would
// accept an invalid mode silently. The persistent spatial mode is computed exactly like the plain
// one.
bool knownMode(cudnnBatchNormMode_t mode) {
    return mode == CUDNN_BATCHNORM_PER_ACTIVATION || mode == CUDNN_BATCHNORM_SPATIAL || mode == CUDNN_BATCHNORM_SPATIAL_PERSISTENT;
}

/// The parameter descriptor must have the derived dims: 1 x C x 1 x 1 (spatial) or 1 x C x H x W.
bool parametersMatch(cudnnBatchNormMode_t mode, const DataLayout &data, const DataLayout &parameters) {
    if (parameters.nbDims != data.nbDims || parameters.dims[0] != 1 || parameters.dims[1] != data.dims[1]) return false;
    for (int axis = 2; axis < data.nbDims; ++axis)
        if (parameters.dims[axis] != (mode == CUDNN_BATCHNORM_PER_ACTIVATION ? data.dims[axis] : 1)) return false;
    return true;
}

// Compares dims only. Strides and data types may differ, so an fp16 x in one memory order can be
// paired with an fp32 y in another.
bool sameShape(const DataLayout &a, const DataLayout &b) {
    return a.nbDims == b.nbDims && std::equal(a.dims, a.dims + a.nbDims, b.dims);
}

}  // namespace

cudnnStatus_t cudnnDeriveBNTensorDescriptor(cudnnTensorDescriptor_t derivedBnDesc, const cudnnTensorDescriptor_t xDesc,
                                            cudnnBatchNormMode_t mode) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (derivedBnDesc == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (!knownMode(mode)) return CUDNN_STATUS_BAD_PARAM;
    // Rank and dims of x shape the result; its strides and data type are not carried over, as the
    // derived tensor is fp32 and packed.
    DataLayout x;
    if (cudnnStatus_t s = layoutOf(xDesc, x, false); s != CUDNN_STATUS_SUCCESS) return s;
    int dims[CUDNN_DIM_MAX], strides[CUDNN_DIM_MAX];
    dims[0] = 1;
    dims[1] = x.dims[1];
    for (int axis = 2; axis < x.nbDims; ++axis) dims[axis] = mode == CUDNN_BATCHNORM_PER_ACTIVATION ? x.dims[axis] : 1;
    // Packs the tensor densely from the last axis outwards. Per activation dims 1, 3, 4, 5 get
    // strides 60, 20, 5, 1; spatial dims 1, 8, 1, 1 get 8, 1, 1, 1.
    int step = 1;
    for (int axis = x.nbDims - 1; axis >= 0; --axis) {
        strides[axis] = step;
        step *= dims[axis];
    }
    return cudnnSetTensorNdDescriptor(derivedBnDesc, CUDNN_DATA_FLOAT, x.nbDims, dims, strides);
}

cudnnStatus_t cudnnBatchNormalizationForwardInference(cudnnHandle_t handle, cudnnBatchNormMode_t mode, const void *alpha,
                                                      const void *beta, const cudnnTensorDescriptor_t xDesc, const void *x,
                                                      const cudnnTensorDescriptor_t yDesc, void *y,
                                                      const cudnnTensorDescriptor_t bnScaleBiasMeanVarDesc, const void *bnScale,
                                                      const void *bnBias, const void *estimatedMean,
                                                      const void *estimatedVariance, double epsilon) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (handle == nullptr || alpha == nullptr || beta == nullptr || x == nullptr || y == nullptr || bnScale == nullptr ||
        bnBias == nullptr || estimatedMean == nullptr || estimatedVariance == nullptr)
        return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    auto state = cudnnHandles().find(handle);
    // The negated >= also refuses a NaN epsilon, since a comparison with NaN is false; epsilon <
    // minimum would let it through. The lower bound keeps the square root above zero for a feature
    // whose variance is 0.
    if (!state || !knownMode(mode) || !(epsilon >= CUDNN_BN_MIN_EPSILON)) return CUDNN_STATUS_BAD_PARAM;
    DataLayout xl, yl, pl;
    if (cudnnStatus_t s = layoutOf(xDesc, xl, false); s != CUDNN_STATUS_SUCCESS) return s;
    if (cudnnStatus_t s = layoutOf(yDesc, yl, false); s != CUDNN_STATUS_SUCCESS) return s;
    if (cudnnStatus_t s = layoutOf(bnScaleBiasMeanVarDesc, pl, true); s != CUDNN_STATUS_SUCCESS) return s;
    // The loops take their bounds from x and apply them to y and the parameters too, so unequal
    // shapes would address wrong elements.
    if (!sameShape(xl, yl) || !parametersMatch(mode, xl, pl)) return CUDNN_STATUS_BAD_PARAM_SHAPE_MISMATCH;
    const float a = scalar(alpha), b = scalar(beta);
    const auto *scale = static_cast<const float *>(bnScale), *bias = static_cast<const float *>(bnBias),
               *mean = static_cast<const float *>(estimatedMean), *variance = static_cast<const float *>(estimatedVariance);
    // The stream is loaded here, during the call. The capture copies layouts, scalars and bare
    // pointers but not the buffers, which must stay alive until the operation has run.
    const cudaError_t submitted = submitLibraryCall(state->stream.load(), "cudnnBatchNormalizationForwardInference", [=]() {
        const Features f = featuresOf(mode, xl, pl);
        // Features are the unit of parallel work, and the member count tells the pool how much one
        // of them costs. The inner lambda captures by reference, f included, so it relies on
        // runHostLoop returning only after its ranges have finished.
        KernelWorkerPool::instance().runHostLoop(static_cast<int64_t>(f.count), KernelWorkerPool::itemsPerRange(f.members),
                                                 [&](int64_t firstIndex, int64_t endIndex) {
            for (int64_t feature = static_cast<int64_t>(firstIndex); feature < static_cast<int64_t>(endIndex); ++feature) {
                const int64_t p = f.parameter(feature);
                // Uses the caller's estimates, not the batch, so a feature's result does not
                // depend on its other members. A variance of 4 with a tiny epsilon gives about
                // 0.5.
                const double inv = 1.0 / std::sqrt(static_cast<double>(variance[p]) + epsilon);
                for (int64_t m = 0; m < f.members; ++m) {
                    const int64_t yo = f.member(yl, feature, m);
                    // With x = 5, mean = 3, inv = 0.5, scale = 2 and bias = 1 this is (5 - 3) *
                    // 0.5 * 2 + 1 = 3.
                    const double value = (load(xl, x, f.member(xl, feature, m)) - mean[p]) * inv * scale[p] + bias[p];
                    // A beta of exactly 0 leaves y unread; multiplying would let a NaN in
                    // uninitialised output survive, as 0 * NaN is NaN.
                    store(yl, y, yo, static_cast<float>(a * value + (b == 0.0f ? 0.0 : b * load(yl, y, yo))));
                }
            }
        });
        return cudaSuccess;
    });
    // Any submission error is folded into one status, so the particular cudaError_t is lost to the
    // caller.
    return submitted == cudaSuccess ? CUDNN_STATUS_SUCCESS : CUDNN_STATUS_EXECUTION_FAILED;
}

cudnnStatus_t cudnnBatchNormalizationForwardTraining(cudnnHandle_t handle, cudnnBatchNormMode_t mode, const void *alpha,
                                                     const void *beta, const cudnnTensorDescriptor_t xDesc, const void *x,
                                                     const cudnnTensorDescriptor_t yDesc, void *y,
                                                     const cudnnTensorDescriptor_t bnScaleBiasMeanVarDesc, const void *bnScale,
                                                     const void *bnBias, double exponentialAverageFactor,
                                                     void *resultRunningMean, void *resultRunningVariance, double epsilon,
                                                     void *resultSaveMean, void *resultSaveInvVariance) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    // The four running and saved result pointers are missing from this test because they are
    // optional; the next check handles them as pairs.
    if (handle == nullptr || alpha == nullptr || beta == nullptr || x == nullptr || y == nullptr || bnScale == nullptr ||
        bnBias == nullptr)
        return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    // Running averages come as a pair, and so do saved statistics.
    if ((resultRunningMean == nullptr) != (resultRunningVariance == nullptr) ||
        (resultSaveMean == nullptr) != (resultSaveInvVariance == nullptr))
        return CUDNN_STATUS_BAD_PARAM;
    auto state = cudnnHandles().find(handle);
    if (!state || !knownMode(mode) || !(epsilon >= CUDNN_BN_MIN_EPSILON)) return CUDNN_STATUS_BAD_PARAM;
    DataLayout xl, yl, pl;
    if (cudnnStatus_t s = layoutOf(xDesc, xl, false); s != CUDNN_STATUS_SUCCESS) return s;
    if (cudnnStatus_t s = layoutOf(yDesc, yl, false); s != CUDNN_STATUS_SUCCESS) return s;
    if (cudnnStatus_t s = layoutOf(bnScaleBiasMeanVarDesc, pl, true); s != CUDNN_STATUS_SUCCESS) return s;
    if (!sameShape(xl, yl) || !parametersMatch(mode, xl, pl)) return CUDNN_STATUS_BAD_PARAM_SHAPE_MISMATCH;
    const float a = scalar(alpha), b = scalar(beta);
    const auto *scale = static_cast<const float *>(bnScale), *bias = static_cast<const float *>(bnBias);
    auto *runningMean = static_cast<float *>(resultRunningMean), *runningVariance = static_cast<float *>(resultRunningVariance);
    auto *saveMean = static_cast<float *>(resultSaveMean), *saveInv = static_cast<float *>(resultSaveInvVariance);
    const double factor = exponentialAverageFactor;
    const cudaError_t submitted = submitLibraryCall(state->stream.load(), "cudnnBatchNormalizationForwardTraining", [=]() {
        const Features f = featuresOf(mode, xl, pl);
        KernelWorkerPool::instance().runHostLoop(static_cast<int64_t>(f.count), KernelWorkerPool::itemsPerRange(f.members),
                                                 [&](int64_t firstIndex, int64_t endIndex) {
            for (int64_t feature = static_cast<int64_t>(firstIndex); feature < static_cast<int64_t>(endIndex); ++feature) {
                const int64_t p = f.parameter(feature);
                // Three passes over the members: the mean, the squared deviations from it, and
                // then the output. The statistics are complete before the first store, so y may be
                // the same buffer as x when both share type and strides; merging the passes would
                // break that.
                double sum = 0;
                for (int64_t m = 0; m < f.members; ++m) sum += load(xl, x, f.member(xl, feature, m));
                const double mean = sum / static_cast<double>(f.members);
                double squares = 0;
                for (int64_t m = 0; m < f.members; ++m) {
                    const double d = load(xl, x, f.member(xl, feature, m)) - mean;
                    squares += d * d;
                }
                // The batch is normalised with the biased variance, while the running variance
                // takes the unbiased one. Members 1, 2, 3 have mean 2 and squares 2, so this is 2
                // / 3 and the running estimate receives 2 / 2 = 1. A single member has no unbiased
                // estimate and falls back to this value.
                const double variance = squares / static_cast<double>(f.members);
                const double inv = 1.0 / std::sqrt(variance + epsilon);
                for (int64_t m = 0; m < f.members; ++m) {
                    const int64_t yo = f.member(yl, feature, m);
                    const double value = (load(xl, x, f.member(xl, feature, m)) - mean) * inv * scale[p] + bias[p];
                    store(yl, y, yo, static_cast<float>(a * value + (b == 0.0f ? 0.0 : b * load(yl, y, yo))));
                }
                // Testing one pointer covers both, since the pair check has refused a lone one.
                if (runningMean) {
                    // The running variance is the unbiased estimate.
                    const double unbiased = f.members > 1 ? squares / static_cast<double>(f.members - 1) : variance;
                    // factor is the weight of the new batch: with 0.1, a stored mean of 2 and a
                    // batch mean of 4 give 0.9 * 2 + 0.1 * 4 = 2.2.
                    runningMean[p] = static_cast<float>((1.0 - factor) * runningMean[p] + factor * mean);
                    runningVariance[p] = static_cast<float>((1.0 - factor) * runningVariance[p] + factor * unbiased);
                }
                if (saveMean) {
                    saveMean[p] = static_cast<float>(mean);
                    // Stores 1 / sqrt(variance + epsilon), not a variance, with epsilon already
                    // included. The backward call uses savedInvVariance directly as this factor,
                    // so the two must keep the same meaning.
                    saveInv[p] = static_cast<float>(inv);
                }
            }
        });
        return cudaSuccess;
    });
    return submitted == cudaSuccess ? CUDNN_STATUS_SUCCESS : CUDNN_STATUS_EXECUTION_FAILED;
}

cudnnStatus_t cudnnBatchNormalizationBackward(cudnnHandle_t handle, cudnnBatchNormMode_t mode, const void *alphaDataDiff,
                                              const void *betaDataDiff, const void *alphaParamDiff, const void *betaParamDiff,
                                              const cudnnTensorDescriptor_t xDesc, const void *x,
                                              const cudnnTensorDescriptor_t dyDesc, const void *dy,
                                              const cudnnTensorDescriptor_t dxDesc, void *dx,
                                              const cudnnTensorDescriptor_t dBnScaleBiasDesc, const void *bnScale,
                                              void *dBnScaleResult, void *dBnBiasResult, double epsilon, const void *savedMean,
                                              const void *savedInvVariance) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (handle == nullptr || alphaDataDiff == nullptr || betaDataDiff == nullptr || alphaParamDiff == nullptr ||
        betaParamDiff == nullptr || x == nullptr || dy == nullptr || dx == nullptr || bnScale == nullptr ||
        dBnScaleResult == nullptr || dBnBiasResult == nullptr)
        return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    // Saved statistics are optional but must come together, which lets the loop below test sMean
    // alone.
    if ((savedMean == nullptr) != (savedInvVariance == nullptr)) return CUDNN_STATUS_BAD_PARAM;
    auto state = cudnnHandles().find(handle);
    if (!state || !knownMode(mode) || !(epsilon >= CUDNN_BN_MIN_EPSILON)) return CUDNN_STATUS_BAD_PARAM;
    DataLayout xl, dyl, dxl, pl;
    if (cudnnStatus_t s = layoutOf(xDesc, xl, false); s != CUDNN_STATUS_SUCCESS) return s;
    if (cudnnStatus_t s = layoutOf(dyDesc, dyl, false); s != CUDNN_STATUS_SUCCESS) return s;
    if (cudnnStatus_t s = layoutOf(dxDesc, dxl, false); s != CUDNN_STATUS_SUCCESS) return s;
    if (cudnnStatus_t s = layoutOf(dBnScaleBiasDesc, pl, true); s != CUDNN_STATUS_SUCCESS) return s;
    if (!sameShape(xl, dyl) || !sameShape(xl, dxl) || !parametersMatch(mode, xl, pl)) return CUDNN_STATUS_BAD_PARAM_SHAPE_MISMATCH;
    // Two separate blends: ad and bd apply to the data gradient dx, ap and bp to the scale and
    // bias gradients.
    const float ad = scalar(alphaDataDiff), bd = scalar(betaDataDiff), ap = scalar(alphaParamDiff), bp = scalar(betaParamDiff);
    const auto *scale = static_cast<const float *>(bnScale), *sMean = static_cast<const float *>(savedMean),
               *sInv = static_cast<const float *>(savedInvVariance);
    auto *dScale = static_cast<float *>(dBnScaleResult), *dBias = static_cast<float *>(dBnBiasResult);
    const cudaError_t submitted = submitLibraryCall(state->stream.load(), "cudnnBatchNormalizationBackward", [=]() {
        const Features f = featuresOf(mode, xl, pl);
        const double count = static_cast<double>(f.members);
        KernelWorkerPool::instance().runHostLoop(static_cast<int64_t>(f.count), KernelWorkerPool::itemsPerRange(f.members),
                                                 [&](int64_t firstIndex, int64_t endIndex) {
            for (int64_t feature = static_cast<int64_t>(firstIndex); feature < static_cast<int64_t>(endIndex); ++feature) {
                const int64_t p = f.parameter(feature);
                double mean, inv;
                // With saved statistics epsilon has been checked but takes no part in the
                // arithmetic. Without them, mean and inv are recomputed from x by the formulas of
                // forward training, at the cost of two more passes.
                if (sMean) {
                    mean = sMean[p], inv = sInv[p];
                } else {
                    double sum = 0, squares = 0;
                    for (int64_t m = 0; m < f.members; ++m) sum += load(xl, x, f.member(xl, feature, m));
                    mean = sum / count;
                    for (int64_t m = 0; m < f.members; ++m) {
                        const double d = load(xl, x, f.member(xl, feature, m)) - mean;
                        squares += d * d;
                    }
                    inv = 1.0 / std::sqrt(squares / count + epsilon);
                }
                // sumGrad is the gradient of the bias and sumGradXhat that of the scale, before
                // blending. Each dx value needs both totals, because changing one x moves the mean
                // and variance of its whole feature, so this loop cannot be merged with the next.
                double sumGrad = 0, sumGradXhat = 0;
                for (int64_t m = 0; m < f.members; ++m) {
                    const double g = load(dyl, dy, f.member(dyl, feature, m));
                    sumGrad += g;
                    sumGradXhat += g * (load(xl, x, f.member(xl, feature, m)) - mean) * inv;
                }
                for (int64_t m = 0; m < f.members; ++m) {
                    const double g = load(dyl, dy, f.member(dyl, feature, m));
                    const double xhat = (load(xl, x, f.member(xl, feature, m)) - mean) * inv;
                    // The chain rule in closed form: g is the direct path, sumGrad / count the
                    // path through the mean, and the last term the path through the variance. For
                    // x = 1, 3 with inv = 1 and dy = 1, 0, the sums are 1 and -1, and both members
                    // give 0: 1 - 0.5 - 0.5 and 0 - 0.5 + 0.5. That fits, as two distinct members
                    // normalise to about -1 and 1 whatever their values.
                    const double value = scale[p] * inv * (g - sumGrad / count - xhat * sumGradXhat / count);
                    const int64_t o = f.member(dxl, feature, m);
                    store(dxl, dx, o, static_cast<float>(ad * value + (bd == 0.0f ? 0.0 : bd * load(dxl, dx, o))));
                }
                // Parameter gradients are sums over the members, not averages, and are written
                // once per feature. As with dx, a beta of exactly 0 leaves the old contents
                // unread.
                dScale[p] = static_cast<float>(ap * sumGradXhat + (bp == 0.0f ? 0.0 : bp * dScale[p]));
                dBias[p] = static_cast<float>(ap * sumGrad + (bp == 0.0f ? 0.0 : bp * dBias[p]));
            }
        });
        return cudaSuccess;
    });
    return submitted == cudaSuccess ? CUDNN_STATUS_SUCCESS : CUDNN_STATUS_EXECUTION_FAILED;
}
