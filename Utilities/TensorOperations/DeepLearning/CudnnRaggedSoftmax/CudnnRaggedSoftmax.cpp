// The ragged softmax over cuDNN's softmax on descriptors of the active rows.
#include "Utilities/TensorOperations/DeepLearning/CudnnRaggedSoftmax/CudnnRaggedSoftmax.h"

#include <cudnn.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

[[noreturn]] void invalid(const std::string &what) {
    throw std::invalid_argument("Invalid cuDNN ragged softmax descriptor: " + what);
}

cudnnDataType_t cudnnTypeOf(DataType type) {
    switch (type) {
        case DataType::FP16: return CUDNN_DATA_HALF;
        case DataType::BF16: return CUDNN_DATA_BFLOAT16;
        case DataType::FP32: return CUDNN_DATA_FLOAT;
        default: invalid("the I/O dtype must be fp16, bf16 or fp32.");
    }
}

/// The [rows, width, 1, 1] descriptor of the active rows, destroyed with the scope.
class RowsDescriptor {
   public:
    RowsDescriptor(uint64_t rows, uint64_t width, DataType type) {
        if (cudnnCreateTensorDescriptor(&desc) != CUDNN_STATUS_SUCCESS)
            throw std::runtime_error("cuDNN ragged softmax could not create a tensor descriptor.");
        const int dims[4] = {static_cast<int>(rows), static_cast<int>(width), 1, 1};
        const int strides[4] = {static_cast<int>(width), 1, 1, 1};
        const cudnnStatus_t status = cudnnSetTensorNdDescriptor(desc, cudnnTypeOf(type), 4, dims, strides);
        if (status != CUDNN_STATUS_SUCCESS) {
            cudnnDestroyTensorDescriptor(desc);
            throw std::runtime_error(std::string("cuDNN ragged softmax could not describe its rows: ") +
                                     cudnnGetErrorString(status));
        }
    }
    ~RowsDescriptor() { cudnnDestroyTensorDescriptor(desc); }
    RowsDescriptor(const RowsDescriptor &) = delete;
    RowsDescriptor &operator=(const RowsDescriptor &) = delete;
    cudnnTensorDescriptor_t get() const { return desc; }

   private:
    cudnnTensorDescriptor_t desc = nullptr;
};

void requireOperand(const CudnnRaggedSoftmaxExecutionState &state, const Tensor &tensor, const char *role) {
    const CudnnRaggedSoftmaxDescriptor &d = state.descriptor();
    std::vector<uint64_t> dims{d.maxTotalValues};
    dims.insert(dims.end(), d.trailingDims.begin(), d.trailingDims.end());
    if (tensor.uninitialized() || tensor.getDimensions() != dims || tensor.getDataType() != d.ioDataType ||
        !tensor.isDenseContiguous() || tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU ||
        tensor.getPlacement().getDeviceNum() != state.gpu())
        throw std::invalid_argument(std::string("cuDNN ragged softmax ") + role +
                                    " must be a dense [capacity, trailing...] tensor of the prepared type on the "
                                    "prepared GPU.");
}

uint64_t activeRows(const CudnnRaggedSoftmaxExecutionState &state, uint64_t active) {
    if (!state.isPrepared())
        throw std::invalid_argument("cuDNN ragged softmax execution state is not prepared.");
    if (active > state.descriptor().maxTotalValues)
        throw std::invalid_argument("cuDNN ragged softmax active value count " + std::to_string(active) +
                                    " exceeds the capacity " + std::to_string(state.descriptor().maxTotalValues) + ".");
    return active * state.rowsPerValue();
}

void check(cudnnStatus_t status, const char *call) {
    if (status != CUDNN_STATUS_SUCCESS)
        throw std::runtime_error(std::string("cuDNN ragged softmax ") + call + " failed: " + cudnnGetErrorString(status));
}

}  // namespace

CudnnRaggedSoftmaxExecutionState::CudnnRaggedSoftmaxExecutionState(CudnnRaggedSoftmaxDescriptor descriptor,
                                                                   uint64_t rowsPerValue, uint64_t rowWidth, int gpu)
    : descriptor_(std::move(descriptor)), rowsPerValue_(rowsPerValue), rowWidth_(rowWidth), gpu_(gpu), prepared(true) {}

CudnnRaggedSoftmax &CudnnRaggedSoftmax::instance() {
    static CudnnRaggedSoftmax softmax;
    return softmax;
}

CudnnRaggedSoftmaxExecutionState CudnnRaggedSoftmax::prepare(const CudnnRaggedSoftmaxDescriptor &descriptor,
                                                             const Stream &stream) const {
    if (descriptor.maxTotalValues == 0)
        invalid("the maximum total value count must be non-zero.");
    if (descriptor.trailingDims.empty())
        invalid("at least one trailing dimension is required.");
    uint64_t elements = descriptor.maxTotalValues;
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int>::max());
    for (const uint64_t dim : descriptor.trailingDims) {
        if (dim == 0)
            invalid("trailing dimensions must be non-zero.");
        if (dim > limit || elements > limit / dim)
            invalid("the packed values exceed the 32-bit element count of cuDNN tensor descriptors.");
        elements *= dim;
    }
    cudnnTypeOf(descriptor.ioDataType);
    const uint64_t width = descriptor.trailingDims.back();
    const uint64_t rowsPerValue = elements / descriptor.maxTotalValues / width;
    return CudnnRaggedSoftmaxExecutionState(descriptor, rowsPerValue, width, stream.getGpuNum());
}

void CudnnRaggedSoftmax::forward(const CudnnRaggedSoftmaxExecutionState &state,
                                 const CudnnRaggedSoftmaxForwardArgs &args, Stream stream) const {
    const uint64_t rows = activeRows(state, args.activeValueCount);
    requireOperand(state, args.x, "x");
    requireOperand(state, args.y, "y");
    if (rows == 0)
        return;
    const RowsDescriptor desc(rows, state.rowWidth(), state.descriptor().ioDataType);
    const float alpha = 1.0f, beta = 0.0f;
    check(cudnnSoftmaxForward(stream.getCudnnHandle(),
                              state.descriptor().logSoftmax ? CUDNN_SOFTMAX_LOG : CUDNN_SOFTMAX_ACCURATE,
                              CUDNN_SOFTMAX_MODE_CHANNEL, &alpha, desc.get(), args.x.getMemPtr<void>(), &beta,
                              desc.get(), const_cast<void *>(args.y.getMemPtr<void>())),
          "forward");
}

void CudnnRaggedSoftmax::backward(const CudnnRaggedSoftmaxExecutionState &state,
                                  const CudnnRaggedSoftmaxBackwardArgs &args, Stream stream) const {
    const uint64_t rows = activeRows(state, args.activeValueCount);
    requireOperand(state, args.y, "y");
    requireOperand(state, args.dy, "dy");
    requireOperand(state, args.dx, "dx");
    if (rows == 0)
        return;
    const RowsDescriptor desc(rows, state.rowWidth(), state.descriptor().ioDataType);
    const float alpha = 1.0f, beta = 0.0f;
    check(cudnnSoftmaxBackward(stream.getCudnnHandle(),
                               state.descriptor().logSoftmax ? CUDNN_SOFTMAX_LOG : CUDNN_SOFTMAX_ACCURATE,
                               CUDNN_SOFTMAX_MODE_CHANNEL, &alpha, desc.get(), args.y.getMemPtr<void>(), desc.get(),
                               args.dy.getMemPtr<void>(), &beta, desc.get(),
                               const_cast<void *>(args.dx.getMemPtr<void>())),
          "backward");
}

}  // namespace VexaImplementation
