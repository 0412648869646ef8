// The legacy cuDNN CTC loss of the emulation: the loss descriptor calls, the workspace queries and the
// loss itself as one stream operation on the handle's stream. Probabilities are fp32 [T, N, A] with
// any strides (blank is class 0). Without normalisation the input holds softmax probabilities; with
// softmax normalisation it holds the activations and the probabilities are their softmax over A. In
// both modes the gradient is taken with respect to the pre-softmax activations: p - occupancy. The
// forward-backward recursion runs in log space in double precision.
#include "Kernel/KernelWorkerPool.h"
#include "Libraries/CudnnTensorDescriptor.h"
#include "Libraries/LibraryHandles.h"
#include "Runtime/EntryPoint.h"

#include <VexaEmulation/KernelLibraryCalls.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using namespace VexaEmulation;

/// What a CTC loss descriptor holds once set.
struct cudnnCTCLossStruct {
    // Stays false until a setter call succeeds. The loss calls and workspace queries refuse a
    // descriptor in that state, while the getters do not test it and hand back the defaults below.
    bool set = false;
    cudnnDataType_t computeType = CUDNN_DATA_FLOAT;
    // Decides in solveSample whether a row of input goes straight to logarithms or through a
    // log-softmax first.
    cudnnLossNormalizationMode_t normalization = CUDNN_LOSS_NORMALIZATION_NONE;
    /// Samples whose input is too short for their labels get a zero gradient, or keep what the
    /// gradient buffer held.
    cudnnCTCGradMode_t gradientMode = CUDNN_CTC_ZERO_OOB_GRADIENTS;
    // Sizes the workspace and bounds the labels for the _v8 query and loss. The older query and
    // loss use legacyLabelLimit instead, whatever is stored here.
    int maxLabelLength = 256;
};

namespace {

// Label limit for the calls that have no length parameter: the two older setters store it, and
// cudnnCTCLoss and its workspace query test against it directly.
constexpr int legacyLabelLimit = 256;
// The logarithm of probability 0, which marks states no path reaches. It is compared for
// explicitly throughout, because subtracting it from itself gives NaN.
constexpr double negativeInfinity = -std::numeric_limits<double>::infinity();

// Extents and strides of a [T, N, A] tensor, with strides counted in elements and not in bytes.
struct CtcLayout {
    int steps = 0, batch = 0, classes = 0;
    int strides[3] = {};
};

// Reads a tensor descriptor into a layout and refuses what the solver cannot index. The layout is
// already overwritten when the extents are checked, so it is only meaningful on success.
cudnnStatus_t layoutOf(cudnnTensorDescriptor_t descriptor, CtcLayout &layout) {
    if (descriptor == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (!descriptor->set) return CUDNN_STATUS_BAD_PARAM_NOT_FINALIZED;
    if (descriptor->nbDims != 3) return CUDNN_STATUS_BAD_PARAM;
    if (descriptor->dataType != CUDNN_DATA_FLOAT) return CUDNN_STATUS_NOT_SUPPORTED_DATA_TYPE;
    layout = {descriptor->dims[0], descriptor->dims[1], descriptor->dims[2],
              {descriptor->strides[0], descriptor->strides[1], descriptor->strides[2]}};
    // Two classes are the least that work: class 0 is the blank and legal labels run from 1 to
    // classes - 1, so a single class would leave no label.
    if (layout.steps < 1 || layout.batch < 1 || layout.classes < 2) return CUDNN_STATUS_BAD_PARAM;
    return CUDNN_STATUS_SUCCESS;
}

// The indices are 64-bit so that the products are too, although the strides are int. For a packed
// [50, 4, 10] tensor the strides are 40, 10 and 1, and (2, 3, 5) lies at 80 + 30 + 5 = 115.
int64_t offsetOf(const CtcLayout &l, int64_t t, int64_t n, int64_t a) {
    return t * l.strides[0] + n * l.strides[1] + a * l.strides[2];
}

/// Bytes of the per-sample alpha and beta tables of the longest label.
size_t workspaceBytes(const CtcLayout &l, int longestLabel) {
    // A label of length L has 2L + 1 states, counting the blanks around its symbols, and the
    // factor 2 is for the two tables. With 4 samples, 50 steps and a longest label of 10 this is 4
    // * 50 * 21 * 2 * 4 = 33600 bytes. Queries and loss calls must share this formula, or a buffer
    // of the queried size could be refused.
    return static_cast<size_t>(l.batch) * static_cast<size_t>(l.steps) * (2 * static_cast<size_t>(longestLabel) + 1) * 2 *
           sizeof(float);
}

// Gives log(e^a + e^b) without leaving log space. Taking out the larger value keeps the exponent
// at or below 0, so exp cannot overflow. Two values of log 0.25 give -1.386 + log 2 = -0.693,
// which is log 0.5.
double logAdd(double a, double b) {
    // Adding probability 0 changes nothing. Without these two returns, two negative infinities
    // would be subtracted below and yield NaN.
    if (a == negativeInfinity) return b;
    if (b == negativeInfinity) return a;
    const double high = std::max(a, b);
    return high + std::log1p(std::exp(-std::fabs(a - b)));
}

/// One CTC problem: probabilities, flat labels and lengths (host-readable when the work runs).
struct CtcProblem {
    // Extents agree between the two, but strides may differ, so each buffer must be indexed with
    // its own layout.
    CtcLayout probsLayout, gradientsLayout;
    // None of the pointers here are owned. The struct is copied into the stream operation, so the
    // memory behind them has to outlive that operation.
    const float *probs;
    float *costs;
    float *gradients;  // null: costs only
    // Labels of all samples lie end to end with no stored starts; a sample's first label is found
    // by summing the lengths before it.
    const int *labels, *labelLengths, *inputLengths;
    cudnnLossNormalizationMode_t normalization;
    cudnnCTCGradMode_t gradientMode;
    // legacyLabelLimit in cudnnCTCLoss, the descriptor's maximum in cudnnCTCLoss_v8.
    int labelLimit;
};

/// Checks the lengths and labels of every sample (labels are concatenated in batch order).
bool labelsValid(const CtcProblem &p) {
    int64_t offset = 0;
    for (int n = 0; n < p.probsLayout.batch; ++n) {
        const int length = p.labelLengths[n], steps = p.inputLengths[n];
        // The length is tested before it bounds the label loop. An empty label is legal, but zero
        // steps are not, since solveSample reads the rows at step 0 and step steps - 1.
        if (length < 0 || length > p.labelLimit || steps < 1 || steps > p.probsLayout.steps) return false;
        // Label 0 is refused because it would be indistinguishable from the blank; values from
        // classes upwards would index past a row of probabilities.
        for (int i = 0; i < length; ++i)
            if (p.labels[offset + i] < 1 || p.labels[offset + i] >= p.probsLayout.classes) return false;
        offset += length;
    }
    return true;
}

// Computes one sample's cost, -log of the summed probability of all alignments, and its gradient.
// The label is spread into states with blanks around each symbol: {3, 3, 5} becomes 0 3 0 3 0 5 0.
// Forward and backward tables over these states give the likelihood and the share of each class
// per step. It writes only sample n's cost and gradient entries, which lets solve run samples in
// parallel. Lengths and labels must have passed labelsValid.
void solveSample(const CtcProblem &p, int n, const int *label, int labelLength) {
    const CtcLayout &l = p.probsLayout;
    const int steps = p.inputLengths[n], classes = l.classes, states = 2 * labelLength + 1;
    // Log probabilities of the sample's valid steps.
    std::vector<double> logProb(static_cast<size_t>(steps) * classes);
    for (int t = 0; t < steps; ++t) {
        double *row = &logProb[static_cast<size_t>(t) * classes];
        for (int a = 0; a < classes; ++a) row[a] = p.probs[offsetOf(l, t, n, a)];
        if (p.normalization == CUDNN_LOSS_NORMALIZATION_SOFTMAX) {
            // Subtracting the maximum keeps the exponentials at or below 1. Activations of 1000
            // and 1000 would overflow exp directly; here the sum is 2, logSum is 1000.693 and both
            // entries become -0.693, which is log 0.5.
            const double maximum = *std::max_element(row, row + classes);
            double sum = 0;
            for (int a = 0; a < classes; ++a) sum += std::exp(row[a] - maximum);
            const double logSum = maximum + std::log(sum);
            for (int a = 0; a < classes; ++a) row[a] -= logSum;
        } else {
            // Zero and negative inputs count as probability 0, and so does NaN, because its
            // comparison with 0 is false.
            for (int a = 0; a < classes; ++a) row[a] = row[a] > 0 ? std::log(row[a]) : negativeInfinity;
        }
    }
    // Even states are blanks and odd state s stands for label[s / 2], so states 1, 3 and 5 map to
    // labels 0, 1 and 2.
    auto symbol = [&](int s) { return s % 2 == 0 ? 0 : label[s / 2]; };
    // Tells whether state s may be entered from s - 2, passing over the blank between two symbols.
    // Equal neighbours may not, as without the blank they would collapse into one symbol. In {3,
    // 3, 5} state 3 cannot be reached from state 1, but state 5 can from state 3. The test s >= 2
    // comes first so that symbol never sees a negative state.
    auto canSkip = [&](int s) { return s % 2 == 1 && s >= 2 && symbol(s) != symbol(s - 2); };

    // Each pair of equal neighbours needs a blank step between them, so {3, 3, 5} takes at least 3
    // + 1 = 4 steps.
    int repeats = 0;
    for (int i = 1; i < labelLength; ++i) repeats += label[i] == label[i - 1];
    const bool outOfBounds = steps < labelLength + repeats;

    // Keeps this value when the input is too short, which makes the cost positive infinity.
    double logLikelihood = negativeInfinity;
    std::vector<double> alpha, beta;
    if (!outOfBounds) {
        alpha.assign(static_cast<size_t>(steps) * states, negativeInfinity);
        beta.assign(static_cast<size_t>(steps) * states, negativeInfinity);
        auto A = [&](int t, int s) -> double & { return alpha[static_cast<size_t>(t) * states + s]; };
        auto B = [&](int t, int s) -> double & { return beta[static_cast<size_t>(t) * states + s]; };
        auto emit = [&](int t, int s) { return logProb[static_cast<size_t>(t) * classes + symbol(s)]; };
        // A path starts either on the leading blank or on the first symbol; the other states stay
        // unreachable at step 0. An empty label has the one blank state only, hence the test on
        // states.
        A(0, 0) = emit(0, 0);
        if (states > 1) A(0, 1) = emit(0, 1);
        for (int t = 1; t < steps; ++t)
            for (int s = 0; s < states; ++s) {
                // A state is reached by staying, by moving on from the state before, or by
                // skipping a blank where canSkip allows it. With two steps, two classes at 0.5
                // each and label {1}, the last row holds 0.25, 0.5 and 0.25 as plain
                // probabilities.
                double sum = A(t - 1, s);
                if (s >= 1) sum = logAdd(sum, A(t - 1, s - 1));
                if (canSkip(s)) sum = logAdd(sum, A(t - 1, s - 2));
                // An unreachable state stays at negative infinity whatever the emission holds;
                // adding a NaN emission would otherwise spread it into states no path visits.
                A(t, s) = sum == negativeInfinity ? sum : sum + emit(t, s);
            }
        // A path ends on the trailing blank or on the last symbol. Beta includes the emission of
        // its own step, as alpha does, and the gradient loop relies on that.
        B(steps - 1, states - 1) = emit(steps - 1, states - 1);
        if (states > 1) B(steps - 1, states - 2) = emit(steps - 1, states - 2);
        for (int t = steps - 2; t >= 0; --t)
            for (int s = 0; s < states; ++s) {
                double sum = B(t + 1, s);
                if (s + 1 < states) sum = logAdd(sum, B(t + 1, s + 1));
                // The skip rule is asked of the state being entered, the same question the forward
                // pass puts. Both passes must allow the same moves, or the occupancies would no
                // longer match the likelihood.
                if (s + 2 < states && canSkip(s + 2)) sum = logAdd(sum, B(t + 1, s + 2));
                B(t, s) = sum == negativeInfinity ? sum : sum + emit(t, s);
            }
        // Both legal end states are added. In the two-step example this is 0.25 + 0.5 = 0.75, the
        // paths "1 1", "blank 1" and "1 blank", for a cost of 0.288.
        logLikelihood = A(steps - 1, states - 1);
        if (states > 1) logLikelihood = logAdd(logLikelihood, A(steps - 1, states - 2));
    }
    // Written before the gradient exits below, so a costs-only call and a skipped gradient still
    // deliver the cost.
    p.costs[n] = static_cast<float>(-logLikelihood);
    if (p.gradients == nullptr) return;

    const CtcLayout &g = p.gradientsLayout;
    // A long enough input can also be unreachable, when all alignments pass through a probability
    // of 0. It is treated like a short one, as the division by the likelihood would have no
    // meaning.
    const bool unreachable = outOfBounds || logLikelihood == negativeInfinity;
    // Leaves the sample's whole gradient as it was, including the steps past its input length.
    if (unreachable && p.gradientMode == CUDNN_CTC_SKIP_OOB_GRADIENTS) return;
    std::vector<double> occupancy(classes);
    // Runs over the tensor's full step count, not the sample's, so that the padding steps are
    // zeroed. The first test must precede the table reads: alpha and beta have no rows for those
    // steps and are empty for a short input.
    for (int t = 0; t < l.steps; ++t) {
        if (t >= steps || unreachable) {
            for (int a = 0; a < classes; ++a) p.gradients[offsetOf(g, t, n, a)] = 0.0f;
            continue;
        }
        std::fill(occupancy.begin(), occupancy.end(), negativeInfinity);
        // Several states can share a class, such as all the blanks or a repeated symbol, so their
        // path probabilities are summed per class.
        for (int s = 0; s < states; ++s) {
            const double both = alpha[static_cast<size_t>(t) * states + s] + beta[static_cast<size_t>(t) * states + s];
            if (both != negativeInfinity) occupancy[symbol(s)] = logAdd(occupancy[symbol(s)], both);
        }
        const double *row = &logProb[static_cast<size_t>(t) * classes];
        // A class no path uses at this step gets share 0 by an explicit test, since its row entry
        // may be negative infinity as well and the difference would be NaN.
        for (int a = 0; a < classes; ++a) {
            // alpha and beta both include the emission at t: divide it out once.
            const double share = occupancy[a] == negativeInfinity ? 0.0 : std::exp(occupancy[a] - row[a] - logLikelihood);
            // In the two-step example, class 1 at step 0 has alpha 0.5 and beta 0.5, so its share
            // is 0.25 / 0.5 / 0.75 = 0.667 and its gradient 0.5 - 0.667 = -0.167; the blank gets
            // +0.167.
            p.gradients[offsetOf(g, t, n, a)] = static_cast<float>(std::exp(row[a]) - share);
        }
    }
}

// The body of the stream operation. The data is checked here because cudnnCTCLoss_v8 cannot check
// it earlier; on failure no cost or gradient has been written.
cudaError_t solve(const CtcProblem &p) {
    if (!labelsValid(p)) return cudaErrorInvalidValue;
    // Running sums give each sample its first label up front, so ranges of samples can start
    // anywhere. Lengths {2, 0, 3} give starts 0, 2, 2 and an end of 5.
    std::vector<int64_t> firstLabel(p.probsLayout.batch + 1, 0);
    for (int n = 0; n < p.probsLayout.batch; ++n) firstLabel[n + 1] = firstLabel[n] + p.labelLengths[n];
    KernelWorkerPool::instance().runHostLoop(static_cast<int64_t>(p.probsLayout.batch), 1,
                                             [&](int64_t firstIndex, int64_t endIndex) {
        for (int n = static_cast<int>(firstIndex); n < static_cast<int>(endIndex); ++n) solveSample(p, n, p.labels + firstLabel[n], p.labelLengths[n]);
    });
    return cudaSuccess;
}

/// The checks both loss calls share; fills the problem's layouts and modes.
cudnnStatus_t prepare(cudnnHandle_t handle, cudnnCTCLossAlgo_t algo, cudnnCTCLossDescriptor_t descriptor,
                      cudnnTensorDescriptor_t probsDesc, const void *probs, void *costs,
                      cudnnTensorDescriptor_t gradientsDesc, void *gradients, CtcProblem &problem) {
    // Labels, lengths and the label limit are left unset here: the two loss calls get them from
    // different memory and must fill them in before solve runs.
    if (handle == nullptr || descriptor == nullptr || probs == nullptr || costs == nullptr)
        return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (!descriptor->set) return CUDNN_STATUS_BAD_PARAM_NOT_FINALIZED;
    // Both algorithms are accepted and the choice is not stored, so they run the same computation.
    if (algo != CUDNN_CTC_LOSS_ALGO_DETERMINISTIC && algo != CUDNN_CTC_LOSS_ALGO_NON_DETERMINISTIC)
        return CUDNN_STATUS_BAD_PARAM;
    if (cudnnStatus_t s = layoutOf(probsDesc, problem.probsLayout); s != CUDNN_STATUS_SUCCESS) return s;
    // Without a gradient buffer its descriptor is not looked at, and may be null.
    problem.gradientsLayout = problem.probsLayout;
    if (gradients != nullptr) {
        if (cudnnStatus_t s = layoutOf(gradientsDesc, problem.gradientsLayout); s != CUDNN_STATUS_SUCCESS) return s;
        const CtcLayout &a = problem.probsLayout, &b = problem.gradientsLayout;
        // Only the extents have to match, since both tensors are walked with the same t, n and a;
        // the strides are free to differ.
        if (a.steps != b.steps || a.batch != b.batch || a.classes != b.classes) return CUDNN_STATUS_BAD_PARAM_SHAPE_MISMATCH;
    }
    problem.probs = static_cast<const float *>(probs);
    problem.costs = static_cast<float *>(costs);
    problem.gradients = static_cast<float *>(gradients);
    // The modes are copied by value, so changing or destroying the descriptor after the call does
    // not affect an operation already submitted.
    problem.normalization = descriptor->normalization;
    problem.gradientMode = descriptor->gradientMode;
    return CUDNN_STATUS_SUCCESS;
}

// All four setters end here. The descriptor is assigned in one go after the last check, so a
// refused call leaves its earlier settings intact.
cudnnStatus_t setDescriptor(cudnnCTCLossDescriptor_t descriptor, cudnnDataType_t computeType,
                            cudnnLossNormalizationMode_t normalization, cudnnCTCGradMode_t gradientMode,
                            int maxLabelLength) {
    if (descriptor == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (computeType != CUDNN_DATA_FLOAT) return CUDNN_STATUS_NOT_SUPPORTED_DATA_TYPE;
    if (normalization != CUDNN_LOSS_NORMALIZATION_NONE && normalization != CUDNN_LOSS_NORMALIZATION_SOFTMAX)
        return CUDNN_STATUS_BAD_PARAM;
    // Also catches out-of-range values that gradientModeOf cast over from the older setters'
    // parameter.
    if (gradientMode != CUDNN_CTC_ZERO_OOB_GRADIENTS && gradientMode != CUDNN_CTC_SKIP_OOB_GRADIENTS)
        return CUDNN_STATUS_BAD_PARAM;
    if (maxLabelLength < 1) return CUDNN_STATUS_BAD_PARAM;
    *descriptor = {true, computeType, normalization, gradientMode, maxLabelLength};
    return CUDNN_STATUS_SUCCESS;
}

/// The older calls carry the out-of-bounds gradient choice as a NaN-propagation value of the same
/// numbering (not propagating: zero gradients; propagating: leave them).
cudnnCTCGradMode_t gradientModeOf(cudnnNanPropagation_t mode) { return static_cast<cudnnCTCGradMode_t>(mode); }

}  // namespace

cudnnStatus_t cudnnCreateCTCLossDescriptor(cudnnCTCLossDescriptor_t *descriptor) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (descriptor == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    *descriptor = new cudnnCTCLossStruct();
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnDestroyCTCLossDescriptor(cudnnCTCLossDescriptor_t descriptor) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    // Deleting null does nothing, so a null descriptor also returns success.
    delete descriptor;
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSetCTCLossDescriptor(cudnnCTCLossDescriptor_t descriptor, cudnnDataType_t computeType) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    // This form has no mode parameters, so it resets any earlier choice to unnormalised input and
    // zeroed gradients.
    return setDescriptor(descriptor, computeType, CUDNN_LOSS_NORMALIZATION_NONE, CUDNN_CTC_ZERO_OOB_GRADIENTS,
                         legacyLabelLimit);
}

cudnnStatus_t cudnnSetCTCLossDescriptorEx(cudnnCTCLossDescriptor_t descriptor, cudnnDataType_t computeType,
                                          cudnnLossNormalizationMode_t normalization, cudnnNanPropagation_t gradientMode) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    return setDescriptor(descriptor, computeType, normalization, gradientModeOf(gradientMode), legacyLabelLimit);
}

cudnnStatus_t cudnnSetCTCLossDescriptor_v8(cudnnCTCLossDescriptor_t descriptor, cudnnDataType_t computeType,
                                           cudnnLossNormalizationMode_t normalization, cudnnNanPropagation_t gradientMode,
                                           int maxLabelLength) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    return setDescriptor(descriptor, computeType, normalization, gradientModeOf(gradientMode), maxLabelLength);
}

cudnnStatus_t cudnnSetCTCLossDescriptor_v9(cudnnCTCLossDescriptor_t descriptor, cudnnDataType_t computeType,
                                           cudnnLossNormalizationMode_t normalization, cudnnCTCGradMode_t gradientMode,
                                           int maxLabelLength) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    return setDescriptor(descriptor, computeType, normalization, gradientMode, maxLabelLength);
}

cudnnStatus_t cudnnGetCTCLossDescriptor(cudnnCTCLossDescriptor_t descriptor, cudnnDataType_t *computeType) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (descriptor == nullptr || computeType == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    *computeType = descriptor->computeType;
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnGetCTCLossDescriptorEx(cudnnCTCLossDescriptor_t descriptor, cudnnDataType_t *computeType,
                                          cudnnLossNormalizationMode_t *normalization, cudnnNanPropagation_t *gradientMode) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (descriptor == nullptr || computeType == nullptr || normalization == nullptr || gradientMode == nullptr)
        return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    *computeType = descriptor->computeType;
    *normalization = descriptor->normalization;
    *gradientMode = static_cast<cudnnNanPropagation_t>(descriptor->gradientMode);
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnGetCTCLossDescriptor_v8(cudnnCTCLossDescriptor_t descriptor, cudnnDataType_t *computeType,
                                           cudnnLossNormalizationMode_t *normalization, cudnnNanPropagation_t *gradientMode,
                                           int *maxLabelLength) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    // Tested ahead of the shared getter so that a null here fails before any of the other outputs
    // is written.
    if (maxLabelLength == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (cudnnStatus_t s = cudnnGetCTCLossDescriptorEx(descriptor, computeType, normalization, gradientMode);
        s != CUDNN_STATUS_SUCCESS)
        return s;
    *maxLabelLength = descriptor->maxLabelLength;
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnGetCTCLossDescriptor_v9(cudnnCTCLossDescriptor_t descriptor, cudnnDataType_t *computeType,
                                           cudnnLossNormalizationMode_t *normalization, cudnnCTCGradMode_t *gradientMode,
                                           int *maxLabelLength) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (descriptor == nullptr || computeType == nullptr || normalization == nullptr || gradientMode == nullptr ||
        maxLabelLength == nullptr)
        return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    *computeType = descriptor->computeType;
    *normalization = descriptor->normalization;
    *gradientMode = descriptor->gradientMode;
    *maxLabelLength = descriptor->maxLabelLength;
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnGetCTCLossWorkspaceSize(cudnnHandle_t handle, const cudnnTensorDescriptor_t probsDesc,
                                           const cudnnTensorDescriptor_t gradientsDesc, const int *labels,
                                           const int *labelLengths, const int *inputLengths, cudnnCTCLossAlgo_t algo,
                                           cudnnCTCLossDescriptor_t descriptor, size_t *sizeInBytes) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    // Labels and input lengths are only tested for null; the size depends on the label lengths
    // alone, which are read from host memory during the call.
    if (handle == nullptr || descriptor == nullptr || labels == nullptr || labelLengths == nullptr ||
        inputLengths == nullptr || sizeInBytes == nullptr)
        return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (!descriptor->set) return CUDNN_STATUS_BAD_PARAM_NOT_FINALIZED;
    if (algo != CUDNN_CTC_LOSS_ALGO_DETERMINISTIC && algo != CUDNN_CTC_LOSS_ALGO_NON_DETERMINISTIC)
        return CUDNN_STATUS_BAD_PARAM;
    CtcLayout probs, gradients;
    if (cudnnStatus_t s = layoutOf(probsDesc, probs); s != CUDNN_STATUS_SUCCESS) return s;
    // The gradient descriptor is optional and does not affect the size, but one that is given must
    // be valid.
    if (gradientsDesc != nullptr)
        if (cudnnStatus_t s = layoutOf(gradientsDesc, gradients); s != CUDNN_STATUS_SUCCESS) return s;
    // Stays 0 when all labels are empty, which still leaves one blank state per step.
    int longest = 0;
    for (int n = 0; n < probs.batch; ++n) {
        if (labelLengths[n] < 0 || labelLengths[n] > legacyLabelLimit) return CUDNN_STATUS_BAD_PARAM;
        longest = std::max(longest, labelLengths[n]);
    }
    *sizeInBytes = workspaceBytes(probs, longest);
    return CUDNN_STATUS_SUCCESS;
}

// No lengths are passed in, so the size is for the longest label the descriptor admits. With 4
// samples, 50 steps and a maximum of 256 it is 4 * 50 * 513 * 2 * 4 = 820800 bytes, however short
// the real labels are.
cudnnStatus_t cudnnGetCTCLossWorkspaceSize_v8(cudnnHandle_t handle, cudnnCTCLossAlgo_t algo,
                                              cudnnCTCLossDescriptor_t descriptor, const cudnnTensorDescriptor_t probsDesc,
                                              const cudnnTensorDescriptor_t gradientsDesc, size_t *sizeInBytes) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (handle == nullptr || descriptor == nullptr || sizeInBytes == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    if (!descriptor->set) return CUDNN_STATUS_BAD_PARAM_NOT_FINALIZED;
    if (algo != CUDNN_CTC_LOSS_ALGO_DETERMINISTIC && algo != CUDNN_CTC_LOSS_ALGO_NON_DETERMINISTIC)
        return CUDNN_STATUS_BAD_PARAM;
    CtcLayout probs, gradients;
    if (cudnnStatus_t s = layoutOf(probsDesc, probs); s != CUDNN_STATUS_SUCCESS) return s;
    if (gradientsDesc != nullptr)
        if (cudnnStatus_t s = layoutOf(gradientsDesc, gradients); s != CUDNN_STATUS_SUCCESS) return s;
    *sizeInBytes = workspaceBytes(probs, descriptor->maxLabelLength);
    return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnCTCLoss(cudnnHandle_t handle, const cudnnTensorDescriptor_t probsDesc, const void *probs,
                           const int hostLabels[], const int hostLabelLengths[], const int hostInputLengths[],
                           void *costs, const cudnnTensorDescriptor_t gradientsDesc, void *gradients,
                           cudnnCTCLossAlgo_t algo, cudnnCTCLossDescriptor_t descriptor, void *workspace,
                           size_t workSpaceSizeInBytes) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (hostLabels == nullptr || hostLabelLengths == nullptr || hostInputLengths == nullptr)
        return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    CtcProblem problem{};
    if (cudnnStatus_t s = prepare(handle, algo, descriptor, probsDesc, probs, costs, gradientsDesc, gradients, problem);
        s != CUDNN_STATUS_SUCCESS)
        return s;
    auto state = cudnnHandles().find(handle);
    if (!state) return CUDNN_STATUS_BAD_PARAM;
    // The host arrays belong to the caller only during the call: copy them for the stream operation.
    const int batch = problem.probsLayout.batch;
    // Shared ownership lets copies of the stream operation refer to the same vectors, so the raw
    // pointers put into the problem stay valid. Vectors captured by value would be copied to new
    // storage and leave those pointers behind.
    auto labelLengths = std::make_shared<std::vector<int>>(hostLabelLengths, hostLabelLengths + batch);
    auto inputLengths = std::make_shared<std::vector<int>>(hostInputLengths, hostInputLengths + batch);
    int64_t labelCount = 0;
    int longest = 0;
    for (int n = 0; n < batch; ++n) {
        // The lengths must be in range before their sum decides how many labels are read from the
        // caller; labelsValid cannot do this yet, as it reads the labels themselves.
        if ((*labelLengths)[n] < 0 || (*labelLengths)[n] > legacyLabelLimit) return CUDNN_STATUS_BAD_PARAM;
        labelCount += (*labelLengths)[n];
        longest = std::max(longest, (*labelLengths)[n]);
    }
    auto labels = std::make_shared<std::vector<int>>(hostLabels, hostLabels + labelCount);
    problem.labels = labels->data();
    problem.labelLengths = labelLengths->data();
    problem.inputLengths = inputLengths->data();
    problem.labelLimit = legacyLabelLimit;
    // Checks input lengths and label values now, so bad host data is reported by the call itself
    // and not by the stream operation.
    if (!labelsValid(problem)) return CUDNN_STATUS_BAD_PARAM;
    // Measured against the longest label actually passed, as in cudnnGetCTCLossWorkspaceSize.
    if (workspace == nullptr || workSpaceSizeInBytes < workspaceBytes(problem.probsLayout, longest))
        return CUDNN_STATUS_BAD_PARAM;
    const cudaError_t submitted = submitLibraryCall(state->stream.load(), "cudnnCTCLoss", [=]() {
        (void)labels, (void)labelLengths, (void)inputLengths;  // kept alive for the problem's pointers
        return solve(problem);
    });
    return submitted == cudaSuccess ? CUDNN_STATUS_SUCCESS : CUDNN_STATUS_EXECUTION_FAILED;
}

// The workspace size comes before the workspace pointer here, the reverse of cudnnCTCLoss.
cudnnStatus_t cudnnCTCLoss_v8(cudnnHandle_t handle, cudnnCTCLossAlgo_t algo, cudnnCTCLossDescriptor_t descriptor,
                              const cudnnTensorDescriptor_t probsDesc, const void *probs, const int labels[],
                              const int labelLengths[], const int inputLengths[], void *costs,
                              const cudnnTensorDescriptor_t gradientsDesc, void *gradients, size_t workSpaceSizeInBytes,
                              void *workspace) {
    VEXA_LIBRARY_ENTRY_POINT(cudnnStatus_t, CUDNN_STATUS_NOT_INITIALIZED);
    if (labels == nullptr || labelLengths == nullptr || inputLengths == nullptr) return CUDNN_STATUS_BAD_PARAM_NULL_POINTER;
    CtcProblem problem{};
    if (cudnnStatus_t s = prepare(handle, algo, descriptor, probsDesc, probs, costs, gradientsDesc, gradients, problem);
        s != CUDNN_STATUS_SUCCESS)
        return s;
    auto state = cudnnHandles().find(handle);
    if (!state) return CUDNN_STATUS_BAD_PARAM;
    // The real lengths are still unread at this point, so the buffer must hold the descriptor's
    // maximum, the size the _v8 query reports.
    if (workspace == nullptr || workSpaceSizeInBytes < workspaceBytes(problem.probsLayout, descriptor->maxLabelLength))
        return CUDNN_STATUS_BAD_PARAM;
    // Labels and lengths are device data: they are read, and checked, when the operation runs; bad
    // ones fail the stream operation.
    problem.labels = labels;
    // These are the caller's own pointers, not copies, so the arrays must keep their contents
    // until the operation has run.
    problem.labelLengths = labelLengths;
    problem.inputLengths = inputLengths;
    // Taken from the descriptor now, the same value the workspace was checked with, so solve
    // rejects a label longer than the buffer was sized for.
    problem.labelLimit = descriptor->maxLabelLength;
    const cudaError_t submitted =
        submitLibraryCall(state->stream.load(), "cudnnCTCLoss_v8", [=]() { return solve(problem); });
    return submitted == cudaSuccess ? CUDNN_STATUS_SUCCESS : CUDNN_STATUS_EXECUTION_FAILED;
}
