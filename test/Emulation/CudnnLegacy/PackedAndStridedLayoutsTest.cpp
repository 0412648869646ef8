// The emulated legacy pooling and softmax read packed fp32 tensors on a path of their own: the same
// values, stored packed and stored with gaps between rows, planes and samples (read through the
// strided loops), must give the same bits forward and backward, with ties, signed zeros and NaN in
// the data, alpha and beta, and layouts that must stay on the strided loops (padded windows,
// channel-first instance softmax). Neither path may write outside its tensor.
#include <cuda_runtime.h>
#include <cudnn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Compared as an integer, because a NaN held as a float is unequal even to itself.
constexpr uint32_t kGuardBits = 0x7FBADBADu;  // a NaN no computation produces

/// A device tensor of logical dims stored at given strides, every element outside the tensor set to
/// a guard; values are written and read in logical (row-major) order.
class LaidOutTensor {
public:
    // The dims must be at least 1 and the strides must keep elements apart. Failures are reported
    // with EXPECT because GoogleTest's ASSERT macros return a value expression and cannot be used
    // in a constructor.
    LaidOutTensor(std::vector<int> dims, std::vector<int> strides) : dims_(std::move(dims)), strides_(std::move(strides)) {
        int64_t span = 1;
        // The last element's offset plus one. For dims {3, 5, 8, 6} with strides {378, 75, 9, 1}
        // this is 1 + 756 + 300 + 63 + 5 = 1125; packed, the same dims give 720.
        for (size_t i = 0; i < dims_.size(); ++i) span += int64_t(dims_[i] - 1) * strides_[i];
        // A packed tensor has no gaps inside, so these three trailing floats are its only guards.
        span_ = span + 3;  // a guard after the last element
        EXPECT_EQ(cudaMalloc(&device_, span_ * sizeof(float)), cudaSuccess);
        EXPECT_EQ(cudnnCreateTensorDescriptor(&descriptor_), CUDNN_STATUS_SUCCESS);
        EXPECT_EQ(cudnnSetTensorNdDescriptor(descriptor_, CUDNN_DATA_FLOAT, int(dims_.size()), dims_.data(), strides_.data()),
                  CUDNN_STATUS_SUCCESS);
    }
    ~LaidOutTensor() {
        cudnnDestroyTensorDescriptor(descriptor_);
        cudaFree(device_);
    }
    // The object owns the device memory and the descriptor; a copy would release both a second
    // time.
    LaidOutTensor(const LaidOutTensor &) = delete;
    LaidOutTensor &operator=(const LaidOutTensor &) = delete;

    cudnnTensorDescriptor_t descriptor() const { return descriptor_; }
    float *device() const { return device_; }

    // Takes one value per element in row-major order. The whole span is uploaded at once, so the
    // gaps get fresh guards together with the data. A failed ASSERT only returns from this method,
    // and the calling test goes on.
    void write(const std::vector<float> &values) const {
        std::vector<uint32_t> memory(static_cast<size_t>(span_), kGuardBits);
        const std::vector<int64_t> offsets = offsetsInOrder();
        // Copies the bits, so a NaN arrives on the device with its payload unchanged.
        for (size_t i = 0; i < offsets.size(); ++i) std::memcpy(&memory[size_t(offsets[i])], &values[i], 4);
        ASSERT_EQ(cudaMemcpy(device_, memory.data(), memory.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    }
    /// The element bits in logical order; fails the test if a guard was overwritten.
    std::vector<uint32_t> readBits() const {
        // The whole span is fetched, gaps included, so that stray writes can be seen. This makes
        // each readBits() call a bounds check as well as a download.
        std::vector<uint32_t> memory(static_cast<size_t>(span_));
        EXPECT_EQ(cudaMemcpy(memory.data(), device_, memory.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
        const std::vector<int64_t> offsets = offsetsInOrder();
        std::vector<bool> inside(memory.size(), false);
        std::vector<uint32_t> bits;
        // Marks the offsets that belong to the tensor; what remains unmarked must still hold the
        // guard.
        for (int64_t o : offsets) bits.push_back(memory[size_t(o)]), inside[size_t(o)] = true;
        for (size_t o = 0; o < memory.size(); ++o)
            if (!inside[o]) EXPECT_EQ(memory[o], kGuardBits) << "written outside the tensor at " << o;
        return bits;
    }

private:
    // Offsets in memory of the elements in row-major order. write() and readBits() both go through
    // it, so entry i means the same logical element whatever the strides are.
    std::vector<int64_t> offsetsInOrder() const {
        int64_t count = 1;
        for (int d : dims_) count *= d;
        std::vector<int64_t> offsets;
        for (int64_t index = 0; index < count; ++index) {
            int64_t offset = 0, rest = index;
            // Peels coordinates off the index from the last axis to the first; the offset must be
            // updated before rest is divided. With dims {3, 5, 8, 6} and strides {378, 75, 9, 1},
            // index 100 gives coordinates 4, 0, 2, 0 from the innermost axis out, so the offset is
            // 4 + 0 + 150 + 0 = 154.
            for (size_t axis = dims_.size(); axis-- > 0;) offset += (rest % dims_[axis]) * strides_[axis], rest /= dims_[axis];
            offsets.push_back(offset);
        }
        return offsets;
    }

    std::vector<int> dims_, strides_;
    int64_t span_ = 0;
    float *device_ = nullptr;
    cudnnTensorDescriptor_t descriptor_ = nullptr;
};

// Row-major strides without gaps: {3, 5, 8, 6} gives {240, 48, 6, 1}.
std::vector<int> packedStrides(const std::vector<int> &dims) {
    std::vector<int> strides(dims.size());
    int stride = 1;
    for (size_t axis = dims.size(); axis-- > 0;) strides[axis] = stride, stride *= dims[axis];
    return strides;
}

/// Row-major strides with gaps after every row and between the outer blocks.
std::vector<int> gappedStrides(const std::vector<int> &dims) {
    std::vector<int> strides(dims.size());
    int stride = 1;
    // Three unused elements follow each block at every level: {3, 5, 8, 6} gives {378, 75, 9, 1}.
    // An axis of size 1 adds its gap too, so {37, 10, 1, 1} gives {73, 7, 4, 1} and even the
    // channels of a row are 7 apart.
    for (size_t axis = dims.size(); axis-- > 0;) strides[axis] = stride, stride = stride * dims[axis] + 3;
    return strides;
}

/// Channel-last packed strides (N, then the spatial axes, then C innermost).
std::vector<int> channelLastStrides(const std::vector<int> &dims) {
    std::vector<int> strides(dims.size());
    int stride = 1;
    // The channel axis is placed first, then the loop goes from the last axis down to axis 2, and
    // N takes what is left. {2, 5, 3, 4} gives {60, 1, 20, 5}. At least two dims are needed.
    strides[1] = stride, stride *= dims[1];
    for (size_t axis = dims.size(); axis-- > 2;) strides[axis] = stride, stride *= dims[axis];
    strides[0] = stride;
    return strides;
}

/// Values with many ties and signed zeros, and NaN at some places when asked.
std::vector<float> tiedValues(size_t count, unsigned seed, bool withNan) {
    // 0.25 and 2.0 are listed twice, which makes equal maxima within one window more likely.
    const float choices[] = {-1.5f, -0.0f, 0.0f, 0.25f, 0.25f, 1.0f, 2.0f, 2.0f, -3.0f, 0.7f};
    std::mt19937 random(seed);
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = choices[random() % 10] + (random() % 4 == 0 ? float(random() % 1000) / 1024.0f : 0.0f);
        // Replaces about one value in 23. The extra draw happens only when NaN is asked for, so
        // the flag also changes the values that follow for the same seed.
        if (withNan && random() % 23 == 0) values[i] = NAN;
    }
    return values;
}

// The pairs are in height, width order and dims is N, C, H, W. The name becomes the suffix of the
// generated test, so it must be unique and made of characters GoogleTest accepts in a test name.
struct PoolingLayoutCase {
    const char *name;
    cudnnPoolingMode_t mode;
    cudnnNanPropagation_t nan;
    int window[2], padding[2], stride[2];
    int dims[4];
    float alpha, beta;
};

// Each case runs once per layout, and the two runs are compared with each other. No expected
// values are computed here, so an error common to both paths would not show.
class PackedAndStridedPooling : public ::testing::TestWithParam<PoolingLayoutCase> {};

TEST_P(PackedAndStridedPooling, GiveTheSameBitsForwardAndBackward) {
    const PoolingLayoutCase c = GetParam();
    cudnnHandle_t handle;
    ASSERT_EQ(cudnnCreate(&handle), CUDNN_STATUS_SUCCESS);
    cudnnPoolingDescriptor_t pooling;
    ASSERT_EQ(cudnnCreatePoolingDescriptor(&pooling), CUDNN_STATUS_SUCCESS);
    ASSERT_EQ(cudnnSetPooling2dDescriptor(pooling, c.mode, c.nan, c.window[0], c.window[1], c.padding[0], c.padding[1],
                                          c.stride[0], c.stride[1]),
              CUDNN_STATUS_SUCCESS);
    const std::vector<int> xDims(c.dims, c.dims + 4);
    std::vector<int> yDims(4);
    {
        // Only the probe's descriptor is used; its memory is never filled. The output size depends
        // on the dims and not on the strides, so one query serves both layouts, and the scope
        // frees the probe before the real tensors are made.
        LaidOutTensor probe(xDims, packedStrides(xDims));
        // Each output size is 1 + (input + 2 * padding - window) / stride, rounded down. For
        // maxPadded, height 5 gives 1 + 5 / 2 = 3 and width 7 gives 1 + 7 / 2 = 4.
        ASSERT_EQ(cudnnGetPooling2dForwardOutputDim(pooling, probe.descriptor(), &yDims[0], &yDims[1], &yDims[2], &yDims[3]),
                  CUDNN_STATUS_SUCCESS);
    }
    // The first factor is widened so that the whole product is computed as size_t.
    const size_t xCount = size_t(xDims[0]) * xDims[1] * xDims[2] * xDims[3];
    const size_t yCount = size_t(yDims[0]) * yDims[1] * yDims[2] * yDims[3];
    // Only x holds NaN, so a NaN in a result comes from the pooled data and not from dy or the old
    // outputs. Different seeds keep the four tensors from repeating one another.
    const std::vector<float> x = tiedValues(xCount, 1, true), dy = tiedValues(yCount, 2, false),
                             yInitial = tiedValues(yCount, 3, false), dxInitial = tiedValues(xCount, 4, false);

    // Filled inside the loop and compared after it, because the tensors of one layout are gone
    // before the next is made.
    std::vector<uint32_t> results[2][2];  // [layout][forward, backward]
    for (int layout = 0; layout < 2; ++layout) {
        const auto strides = layout == 0 ? packedStrides : gappedStrides;
        LaidOutTensor xt(xDims, strides(xDims)), yt(yDims, strides(yDims)), dyt(yDims, strides(yDims)),
            dxt(xDims, strides(xDims));
        // y and dx get known contents before the calls because a nonzero beta blends the old
        // output into the new one.
        xt.write(x), yt.write(yInitial), dyt.write(dy), dxt.write(dxInitial);
        ASSERT_EQ(cudnnPoolingForward(handle, pooling, &c.alpha, xt.descriptor(), xt.device(), &c.beta, yt.descriptor(),
                                      yt.device()),
                  CUDNN_STATUS_SUCCESS);
        // Takes the y that the forward call has just written in the same layout, so the forward
        // call must come first.
        ASSERT_EQ(cudnnPoolingBackward(handle, pooling, &c.alpha, yt.descriptor(), yt.device(), dyt.descriptor(),
                                       dyt.device(), xt.descriptor(), xt.device(), &c.beta, dxt.descriptor(), dxt.device()),
                  CUDNN_STATUS_SUCCESS);
        // Reading back also checks the guards of y and, on the next line, of dx. The inputs x and
        // dy are not read back.
        results[layout][0] = yt.readBits();
        results[layout][1] = dxt.readBits();
    }
    // Bits are compared rather than floats, so equal NaNs match and zeros of different sign do
    // not. The forward results come first, since a wrong y could also disturb dx.
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < results[0][pass].size(); ++i)
            ASSERT_EQ(results[0][pass][i], results[1][pass][i]) << (pass == 0 ? "y" : "dx") << " element " << i;
    cudnnDestroyPoolingDescriptor(pooling);
    cudnnDestroy(handle);
}

// Windows larger than the stride overlap, so one dx element sums several gradients, and both paths
// must add them in an order that gives equal bits. In averageExcluding3x3Leftover a 7x8 plane
// gives 2x2 outputs; the last row and the last two columns lie in no window, and their dx is just
// the old value times beta.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackedAndStridedPooling,
    ::testing::Values(
        // The layers' pooling: max 2x2 stride 2, alpha 1 and beta 0.
        PoolingLayoutCase{"max2x2", CUDNN_POOLING_MAX, CUDNN_NOT_PROPAGATE_NAN, {2, 2}, {0, 0}, {2, 2}, {3, 5, 8, 6}, 1.0f, 0.0f},
        // Rows of whole eight-float vectors, whose 2x2 tiles the backward pass takes four at a time.
        PoolingLayoutCase{"max2x2Rows8", CUDNN_POOLING_MAX, CUDNN_NOT_PROPAGATE_NAN, {2, 2}, {0, 0}, {2, 2}, {3, 5, 8, 8}, 1.0f, 0.0f},
        PoolingLayoutCase{"max2x2Rows16Scaled", CUDNN_POOLING_MAX_DETERMINISTIC, CUDNN_PROPAGATE_NAN, {2, 2}, {0, 0}, {2, 2},
                          {2, 3, 6, 16}, -2.0f, 0.5f},
        PoolingLayoutCase{"maxTiles3x3Scaled", CUDNN_POOLING_MAX, CUDNN_NOT_PROPAGATE_NAN, {3, 3}, {0, 0}, {3, 3},
                          {2, 2, 9, 6}, 0.5f, 0.25f},
        PoolingLayoutCase{"maxTiles2x3NanScaled", CUDNN_POOLING_MAX_DETERMINISTIC, CUDNN_PROPAGATE_NAN, {2, 3}, {0, 0},
                          {2, 3}, {1, 3, 4, 9}, -2.0f, 1.0f},
        PoolingLayoutCase{"max3x3OverlappingNan", CUDNN_POOLING_MAX, CUDNN_PROPAGATE_NAN, {3, 3}, {0, 0}, {2, 1}, {2, 3, 9, 7},
                    0.5f, 0.25f},
        PoolingLayoutCase{"maxDeterministic3x2", CUDNN_POOLING_MAX_DETERMINISTIC, CUDNN_NOT_PROPAGATE_NAN, {3, 2}, {0, 0}, {1, 1},
                    {1, 2, 6, 5}, -1.0f, 1.0f},
        PoolingLayoutCase{"averageIncluding2x2", CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING, CUDNN_NOT_PROPAGATE_NAN, {2, 2},
                    {0, 0}, {2, 2}, {2, 2, 6, 6}, 1.0f, 0.0f},
        PoolingLayoutCase{"averageExcluding3x3Leftover", CUDNN_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING, CUDNN_NOT_PROPAGATE_NAN,
                    {3, 3}, {0, 0}, {3, 3}, {1, 3, 7, 8}, 2.0f, -0.5f},
        // Padded windows stay on the strided loops.
        PoolingLayoutCase{"maxPadded", CUDNN_POOLING_MAX, CUDNN_PROPAGATE_NAN, {2, 2}, {1, 1}, {2, 2}, {2, 2, 5, 7}, 1.0f, 0.0f},
        PoolingLayoutCase{"averagePadded", CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING, CUDNN_NOT_PROPAGATE_NAN, {3, 3}, {1, 0},
                    {1, 2}, {1, 3, 6, 6}, 0.75f, 0.5f}),
    [](const ::testing::TestParamInfo<PoolingLayoutCase> &info) { return std::string(info.param.name); });

// channelLast shapes only the packed run; the gapped run is channel-first in every case. The name
// is the test's suffix, as in the pooling cases.
struct SoftmaxLayoutCase {
    const char *name;
    cudnnSoftmaxAlgorithm_t algo;
    cudnnSoftmaxMode_t mode;
    std::vector<int> dims;
    bool channelLast;  // else channel-first packed
    float alpha, beta;
};

// As with pooling, the strided run is the reference for the packed one, and nothing is compared
// with computed softmax values.
class PackedAndStridedSoftmax : public ::testing::TestWithParam<SoftmaxLayoutCase> {};

TEST_P(PackedAndStridedSoftmax, GiveTheSameBitsForwardAndBackward) {
    const SoftmaxLayoutCase c = GetParam();
    cudnnHandle_t handle;
    ASSERT_EQ(cudnnCreate(&handle), CUDNN_STATUS_SUCCESS);
    size_t count = 1;
    for (int d : c.dims) count *= size_t(d);
    // Softmax keeps the shape of its input, so one count serves all tensors, and the same initial
    // values can fill both y and dx.
    const std::vector<float> x = tiedValues(count, 5, true), dy = tiedValues(count, 6, false),
                             initial = tiedValues(count, 7, false);
    std::vector<uint32_t> results[2][2];
    for (int layout = 0; layout < 2; ++layout) {
        // For a channel-last case the two runs differ in axis order as well as in gaps. The
        // results still line up, because values are written and read in logical order.
        const std::vector<int> strides =
            layout == 1 ? gappedStrides(c.dims) : c.channelLast ? channelLastStrides(c.dims) : packedStrides(c.dims);
        LaidOutTensor xt(c.dims, strides), yt(c.dims, strides), dyt(c.dims, strides), dxt(c.dims, strides);
        xt.write(x), yt.write(initial), dyt.write(dy), dxt.write(initial);
        ASSERT_EQ(cudnnSoftmaxForward(handle, c.algo, c.mode, &c.alpha, xt.descriptor(), xt.device(), &c.beta,
                                      yt.descriptor(), yt.device()),
                  CUDNN_STATUS_SUCCESS);
        // The softmax gradient is computed from y and not from x, so this call depends on the
        // forward result of the same layout.
        ASSERT_EQ(cudnnSoftmaxBackward(handle, c.algo, c.mode, &c.alpha, yt.descriptor(), yt.device(), dyt.descriptor(),
                                       dyt.device(), &c.beta, dxt.descriptor(), dxt.device()),
                  CUDNN_STATUS_SUCCESS);
        // Both reads also check that neither call wrote into the gaps or past the end.
        results[layout][0] = yt.readBits();
        results[layout][1] = dxt.readBits();
    }
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(results[0][pass][i], results[1][pass][i]) << (pass == 0 ? "y" : "dx") << " element " << i;
    cudnnDestroy(handle);
}

// Channel mode normalises over C at each position, instance mode over C and all positions of a
// sample. For {2, 5, 3, 4} that is 24 groups of 5 or 2 groups of 60. Packed channel-first, the 5
// channels of a position are 12 elements apart; packed channel-last they are adjacent, and an
// instance is one run of 60.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackedAndStridedSoftmax,
    ::testing::Values(
        // The layers' softmax: [rows, classes] as [N, C, 1, 1], accurate, alpha 1 and beta 0.
        SoftmaxLayoutCase{"rows", CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_CHANNEL, {37, 10, 1, 1}, false, 1.0f, 0.0f},
        SoftmaxLayoutCase{"rowsLogScaled", CUDNN_SOFTMAX_LOG, CUDNN_SOFTMAX_MODE_CHANNEL, {9, 13, 1, 1}, false, 0.5f, 0.25f},
        SoftmaxLayoutCase{"channelLastChannels", CUDNN_SOFTMAX_FAST, CUDNN_SOFTMAX_MODE_CHANNEL, {2, 5, 3, 4}, true, -1.0f, 1.0f},
        SoftmaxLayoutCase{"channelLastInstances", CUDNN_SOFTMAX_LOG, CUDNN_SOFTMAX_MODE_INSTANCE, {3, 4, 2, 3}, true, 1.0f, 0.0f},
        SoftmaxLayoutCase{"channelLastFiveDims", CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_INSTANCE, {2, 3, 2, 2, 3}, true, 2.0f,
                    0.5f},
        // Channel-first with positions: the members of a group are not consecutive.
        SoftmaxLayoutCase{"channelFirstInstances", CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_INSTANCE, {2, 5, 3, 4}, false, 1.0f,
                    0.0f},
        SoftmaxLayoutCase{"channelFirstChannels", CUDNN_SOFTMAX_LOG, CUDNN_SOFTMAX_MODE_CHANNEL, {2, 5, 3, 4}, false, 1.0f, 0.0f}),
    [](const ::testing::TestParamInfo<SoftmaxLayoutCase> &info) { return std::string(info.param.name); });

}  // namespace
