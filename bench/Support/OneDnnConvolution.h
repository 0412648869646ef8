// The oneDNN peer of the convolution benchmarks: a 3x3 SAME fp32 convolution of [n, c, h, w] into k
// channels with its bias and a ReLU post-op, in the layouts oneDNN chooses; the source and weights
// are reordered into them once, outside the timing. Only programs that link oneDNN include it.
#pragma once

#include <oneapi/dnnl/dnnl.hpp>

#include <cstdint>
#include <vector>

namespace VexaBench {

class OneDnnConvolution3x3Relu {
   public:
    /// Source values 0.5 and weights 0.01, reordered into the primitive's layouts.
    OneDnnConvolution3x3Relu(int64_t n, int64_t c, int64_t h, int64_t w, int64_t k) {
        using namespace dnnl;
        const memory::desc srcPlain({n, c, h, w}, memory::data_type::f32, memory::format_tag::nchw);
        const memory::desc weightsPlain({k, c, 3, 3}, memory::data_type::f32, memory::format_tag::oihw);
        const memory::desc biasDesc({k}, memory::data_type::f32, memory::format_tag::x);
        convolution_forward::desc description(
            prop_kind::forward_inference, algorithm::convolution_direct,
            memory::desc({n, c, h, w}, memory::data_type::f32, memory::format_tag::any),
            memory::desc({k, c, 3, 3}, memory::data_type::f32, memory::format_tag::any), biasDesc,
            memory::desc({n, k, h, w}, memory::data_type::f32, memory::format_tag::any), {1, 1}, {1, 1}, {1, 1});
        post_ops relu;
        relu.append_eltwise(1.0f, algorithm::eltwise_relu, 0.0f, 0.0f);
        primitive_attr attributes;
        attributes.set_post_ops(relu);
        convolution_forward::primitive_desc primitive(description, attributes, cpu);
        srcMemory = memory(primitive.src_desc(), cpu);
        weightsMemory = memory(primitive.weights_desc(), cpu);
        dstMemory = memory(primitive.dst_desc(), cpu);
        biasMemory = memory(biasDesc, cpu);
        {
            std::vector<float> host(size_t(n * c * h * w), 0.5f), hostWeights(size_t(k * c * 9), 0.01f);
            memory plainSrc(srcPlain, cpu, host.data()), plainWeights(weightsPlain, cpu, hostWeights.data());
            reorder(plainSrc, srcMemory).execute(cpuStream, plainSrc, srcMemory);
            reorder(plainWeights, weightsMemory).execute(cpuStream, plainWeights, weightsMemory);
            cpuStream.wait();
        }
        convolution = convolution_forward(primitive);
    }

    /// One forward run, waited for.
    void run() {
        convolution.execute(cpuStream, {{DNNL_ARG_SRC, srcMemory},
                                        {DNNL_ARG_WEIGHTS, weightsMemory},
                                        {DNNL_ARG_BIAS, biasMemory},
                                        {DNNL_ARG_DST, dstMemory}});
        cpuStream.wait();
    }

   private:
    dnnl::engine cpu{dnnl::engine::kind::cpu, 0};
    dnnl::stream cpuStream{cpu};
    dnnl::memory srcMemory, weightsMemory, dstMemory, biasMemory;
    dnnl::convolution_forward convolution;
};

}  // namespace VexaBench
