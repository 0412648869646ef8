// The relu(x W + b) problem the epilogue-GEMM benchmarks share: fp32 operands on the emulated GPU,
// the same shapes on the host for the OpenBLAS-plus-loop peer, and the PyTorch CPU peer's timing.
#pragma once

#include <cblas.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Support/PeerTiming.h"
#include "Utilities/Common/Stream.h"

namespace VexaBench {

struct ReluBiasGemmProblem {
    int m, n, k;
    VexaImplementation::Tensor X, W, bias, Y;
    std::vector<float> hostX, hostW, hostB, hostY;

    ReluBiasGemmProblem(int rows, int columns, int depth, VexaImplementation::Stream &stream)
        : m(rows),
          n(columns),
          k(depth),
          X(gpuTensor({uint64_t(m), uint64_t(k)})),
          W(gpuTensor({uint64_t(k), uint64_t(n)})),
          bias(gpuTensor({uint64_t(n)})),
          Y(gpuTensor({uint64_t(m), uint64_t(n)})),
          hostX(size_t(m) * k),
          hostW(size_t(k) * n),
          hostB(n),
          hostY(size_t(m) * n) {
        X.fillRandom(-1.0, 1.0, stream);
        W.fillRandom(-1.0, 1.0, stream);
        bias.fillRandom(-1.0, 1.0, stream);
        stream.synchronize();
        std::mt19937 random(1);
        std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
        for (std::vector<float> *v : {&hostX, &hostW, &hostB})
            for (float &x : *v) x = distribution(random);
    }

    // The peer: OpenBLAS's product followed by a plain C++ bias-and-ReLU loop.
    void runOpenBlasThenLoop() {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, hostX.data(), k, hostW.data(), n, 0.0f,
                    hostY.data(), n);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) hostY[size_t(i) * n + j] = std::max(hostY[size_t(i) * n + j] + hostB[j], 0.0f);
    }

    // PyTorch CPU's relu(addmm) of the same shapes; negative when python3-torch is not installed.
    double torchSeconds() const {
        return VexaBench::torchSeconds("m,n,k=" + std::to_string(m) + "," + std::to_string(n) + "," +
                                           std::to_string(k) +
                                           "\nx=torch.randn(m,k);w=torch.randn(k,n);b=torch.randn(n)",
                                       "torch.relu(torch.addmm(b,x,w))");
    }

    double flop() const { return 2.0 * m * n * k; }

private:
    static VexaImplementation::Tensor gpuTensor(std::vector<uint64_t> dims) {
        using namespace VexaImplementation;
        return Tensor(TensorPlacement(TensorPlacement::MemDevices::GPU, 0), TensorDescriptor(DataType::FP32, dims));
    }
};

}  // namespace VexaBench
