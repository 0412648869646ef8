// The graphs of stamped convolution stages as the emulated library records them: tensor names and
// uids per direction, packed strides and the node name.
#include "Utilities/Expression/StampedEquation/Convolution/ConvolutionGraphFactory.h"

#include <cudnn.h>
#include <cudnn_frontend.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace {

using namespace VexaImplementation;
namespace fe = cudnn_frontend;

// Takes one graph per direction through the library's finalising steps, then serializes it and
// compares what the library holds with the table, not what the factory was given.
TEST(ConvolutionGraphs, NamesUidsAndStridesPerDirection) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    cudnnHandle_t handle = nullptr;
    ASSERT_EQ(cudnnCreate(&handle), CUDNN_STATUS_SUCCESS);
    using K = ConvolutionKernelValidationKind;
    // All three cases use the same shapes: x [1, 2, 5, 5], w [3, 2, 3, 3] and y [1, 3, 3, 3], as 5
    // - 3 + 1 = 3. A uid stays with its role in every direction: 7100001 is x or dx, even where it
    // is the output.
    const struct {
        K kind;
        std::vector<uint64_t> first, second, output;
        std::map<int64_t, std::string> names;
        const char *node;
    } cases[] = {
        {K::Forward, {1, 2, 5, 5}, {3, 2, 3, 3}, {1, 3, 3, 3},
         {{7100001, "conv2d_x"}, {7100002, "conv2d_w"}, {7100003, "conv2d_y"}}, "vexa_expr_conv2d_fprop"},
        {K::BackwardData, {3, 2, 3, 3}, {1, 3, 3, 3}, {1, 2, 5, 5},
         {{7100001, "conv2d_bwd_data_dx"}, {7100002, "conv2d_bwd_data_w"}, {7100003, "conv2d_bwd_data_dy"}},
         "vexa_expr_conv2d_dgrad"},
        {K::BackwardFilter, {1, 2, 5, 5}, {1, 3, 3, 3}, {3, 2, 3, 3},
         {{7100001, "conv2d_bwd_filter_x"}, {7100002, "conv2d_bwd_filter_dw"}, {7100003, "conv2d_bwd_filter_dy"}},
         "vexa_expr_conv2d_wgrad"},
    };
    for (const auto &c : cases) {
        ConvolutionGraphDescription d;
        d.kind = c.kind;
        d.label = "conv2d";
        d.firstDims = c.first, d.secondDims = c.second, d.outputDims = c.output;
        d.stride = d.dilation = {1, 1};
        d.prePadding = d.postPadding = {0, 0};
        const auto graph = makeConvolutionGraphFactory(d)();
        // The order matters, since each step works on the result of the one before: validated
        // graph, operation graph, candidate plans, supported plans, built plans.
        ASSERT_TRUE(graph->validate().is_good());
        ASSERT_TRUE(graph->build_operation_graph(handle).is_good());
        ASSERT_TRUE(graph->create_execution_plans({fe::HeurMode_t::A}).is_good());
        ASSERT_TRUE(graph->check_support(handle).is_good());
        ASSERT_TRUE(graph->build_plans(handle).is_good());
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(graph->serialize(bytes).is_good());
        // The serialized bytes are used as text twice, searched for the node name and parsed as
        // JSON.
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_NE(text.find(c.node), std::string::npos) << c.node;
        const auto json = nlohmann::json::parse(text);
        std::map<int64_t, std::string> names;
        for (const auto &t : json["tensors"]) {
            // Virtual tensors live inside the graph and by-value ones are scalars. Without them
            // the map holds just the tensors a caller binds by uid.
            if (t["virtual"].get<bool>() || t["by_value"].get<bool>()) continue;
            names[t["uid"].get<int64_t>()] = t["name"];
            // Packed strides of w [3, 2, 3, 3], from the last axis outwards: 1, 3, 3 * 3 = 9, 2 *
            // 9 = 18.
            if (t["uid"].get<int64_t>() == 7100002 && c.kind == K::Forward)
                EXPECT_EQ(t["stride"].get<std::vector<int64_t>>(), (std::vector<int64_t>{18, 9, 3, 1}));
        }
        EXPECT_EQ(names, c.names) << static_cast<int>(c.kind);
    }
    cudnnDestroy(handle);
}

}  // namespace
