// The normalisation graph factories: every graph's tensors, names, uids, layouts and types as the
// emulated library records them once the graph is validated and a plan is built, the typing rules of
// the tensor declarations, and the refusals before anything is declared.
#include "NormalizationTestSupport.h"

#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnAdaptiveLayerNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnInstanceNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnLayerNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnRmsNorm.h"

#include <cudnn.h>
#include <cudnn_frontend.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

using namespace NormalizationTest;
namespace fe = cudnn_frontend;

namespace {

// What a graph test compares for one tensor, as read back from the serialised plan. tensorsOf
// skips virtual tensors, so isVirtual is false in every stored entry.
struct GraphTensor {
    std::string name;
    std::vector<int64_t> dims, strides;
    fe::DataType_t type;
    bool isVirtual;
};

// Gives each test its own library handle and a way to look inside a finished plan. The factories
// return graphs; tensorsOf builds them and returns their tensors by uid.
class NormalizationGraphs : public ::testing::Test {
protected:
    // The device is chosen before the handle is created, because a cuDNN handle belongs to the
    // device current at that moment. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        ASSERT_EQ(cudnnCreate(&handle), CUDNN_STATUS_SUCCESS);
    }
    void TearDown() override { cudnnDestroy(handle); }

    /// Builds a plan of the graph and reads its tensors back by uid; `scalars` counts the
    /// pass-by-value tensors and `virtuals` the intermediates.
    std::map<int64_t, GraphTensor> tensorsOf(const std::shared_ptr<CudnnFrontendGraph> &graph) {
        // The steps have to run in this order: each works on the state the one before left in the
        // graph. EXPECT is used because ASSERT returns without a value and would not compile in a
        // function that returns a map.
        EXPECT_TRUE(graph->validate().is_good());
        EXPECT_TRUE(graph->build_operation_graph(handle).is_good());
        EXPECT_TRUE(graph->create_execution_plans({fe::HeurMode_t::A}).is_good());
        EXPECT_TRUE(graph->check_support(handle).is_good());
        EXPECT_TRUE(graph->build_plans(handle).is_good());
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(graph->serialize(bytes).is_good());
        // The tests rely on the serialised plan being JSON text with a tensors array.
        const auto json = nlohmann::json::parse(bytes.begin(), bytes.end());
        std::map<int64_t, GraphTensor> byUid;
        // Both counters are reset on every call, so a test must read them before it builds the
        // next graph.
        scalars = virtuals = 0;
        for (const auto &t : json["tensors"]) {
            // The by-value check comes first, so a tensor that is both by-value and virtual counts
            // as a scalar only.
            if (t["by_value"].get<bool>()) { ++scalars; continue; }
            if (t["virtual"].get<bool>()) { ++virtuals; continue; }
            // The uid is the key, so a later tensor with the same uid would replace the earlier
            // one. The type is stored as a number and cast back to the enum.
            byUid[t["uid"].get<int64_t>()] = {t["name"], t["dim"], t["stride"], static_cast<fe::DataType_t>(t["type"].get<int>()),
                                              false};
        }
        return byUid;
    }

    // Reduces the map to its keys, so a test can state the exact set of uids, with neither extra
    // nor missing ones.
    static std::set<int64_t> uids(const std::map<int64_t, GraphTensor> &tensors) {
        std::set<int64_t> result;
        for (const auto &[uid, _] : tensors) result.insert(uid);
        return result;
    }

    cudnnHandle_t handle = nullptr;
    // Counts from the latest tensorsOf call only.
    int scalars = 0, virtuals = 0;
};

// Three rows of eight, small enough to check dimensions and strides by hand. The types and the
// training flag are left to the caller.
CudnnLayerNormDescriptor layerNorm(bool training, DataType in, DataType out) {
    CudnnLayerNormDescriptor d;
    d.outerSize = 3;
    d.normalizedFeatureCount = 8;
    d.inputDataType = in;
    d.outputDataType = out;
    d.training = training;
    d.name = "ln";
    return d;
}

// The same factory is called without and with training; the difference is the pair of tensors 14
// and 15.
TEST_F(NormalizationGraphs, LayerNormForwardDeclaresTheStatisticsOnlyInTraining) {
    const auto &repository = LayerNormPlanRepository::repository();
    // Uids 10 to 13 are x, scale, bias and the output. Epsilon travels as a by-value tensor and is
    // therefore counted, not listed.
    auto inference = tensorsOf(repository.makeForwardGraph(layerNorm(false, DataType::FP32, DataType::FP32)));
    EXPECT_EQ(uids(inference), (std::set<int64_t>{10, 11, 12, 13}));
    EXPECT_EQ(scalars, 1);  // epsilon

    // Input and output types differ on purpose for the checks below: 10 must follow the input, 13
    // the output, and 11 must stay fp32.
    auto training = tensorsOf(repository.makeForwardGraph(layerNorm(true, DataType::FP16, DataType::BF16)));
    // ASSERT stops here on a wrong set. Otherwise the lookups below would insert empty entries for
    // missing uids.
    ASSERT_EQ(uids(training), (std::set<int64_t>{10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(training[10].name, "ln_x");
    EXPECT_EQ(training[11].name, "ln_scale");
    EXPECT_EQ(training[12].name, "ln_bias");
    EXPECT_EQ(training[10].type, fe::DataType_t::HALF);
    EXPECT_EQ(training[13].type, fe::DataType_t::BFLOAT16);
    EXPECT_EQ(training[11].type, fe::DataType_t::FLOAT);
    EXPECT_EQ(training[10].dims, (std::vector<int64_t>{3, 8, 1, 1}));
    // Strides count elements: the next row is 8 away and the next feature 1. The last two
    // dimensions have size 1, so their 8 is never stepped.
    EXPECT_EQ(training[10].strides, (std::vector<int64_t>{8, 1, 8, 8}));
    EXPECT_EQ(training[13].strides, training[10].strides);
    // One row of parameters serves all rows, hence the leading 1.
    EXPECT_EQ(training[11].dims, (std::vector<int64_t>{1, 8, 1, 1}));
    EXPECT_EQ(training[11].strides, (std::vector<int64_t>{8, 1, 8, 8}));
    // Mean and inverse variance hold one fp32 value per row, whatever the input and output types
    // are.
    for (int64_t uid : {14, 15}) {
        EXPECT_EQ(training[uid].type, fe::DataType_t::FLOAT);
        EXPECT_EQ(training[uid].dims, (std::vector<int64_t>{3, 1, 1, 1}));
        EXPECT_EQ(training[uid].strides, (std::vector<int64_t>{1, 1, 1, 1}));
    }
}

// The incoming gradient has the type of the forward output, and the outgoing one that of the
// forward input. An explicit strided layout is used to see that it reaches the graph.
TEST_F(NormalizationGraphs, LayerNormBackwardTypesTheGradientWithTheOutputType) {
    auto d = layerNorm(true, DataType::FP16, DataType::BF16);
    d.layout.ioDims = CudnnNormalizationDims{3, 8, 1, 1};
    // With these strides the last feature of the last row sits at 2 * 16 + 7 * 2 = 46.
    d.layout.ioStrides = CudnnNormalizationDims{16, 2, 16, 16};  // every other element of a wider row
    d.layout.parameterDims = CudnnNormalizationDims{1, 8, 1, 1};
    d.layout.parameterStrides = CudnnNormalizationDims{8, 1, 8, 8};
    d.layout.statsDims = CudnnNormalizationDims{3, 1, 1, 1};
    d.layout.statsStrides = CudnnNormalizationDims{1, 1, 1, 1};
    auto graph = LayerNormPlanRepository::repository().makeBackwardGraph(d);
    auto t = tensorsOf(graph);
    // Bias and the forward output, 12 and 13, are gone. 16 is the incoming gradient, 17 the one
    // for x, and 18 and 19 those of the parameters.
    ASSERT_EQ(uids(t), (std::set<int64_t>{10, 11, 14, 15, 16, 17, 18, 19}));
    EXPECT_EQ(scalars, 0);  // no epsilon backward
    EXPECT_EQ(t[16].name, "ln_dy");
    EXPECT_EQ(t[14].name, "ln_mean");
    EXPECT_EQ(t[15].name, "ln_inv_variance");
    EXPECT_EQ(t[16].type, fe::DataType_t::BFLOAT16);
    EXPECT_EQ(t[10].type, fe::DataType_t::HALF);
    EXPECT_EQ(t[17].type, fe::DataType_t::HALF);
    EXPECT_EQ(t[18].type, fe::DataType_t::FLOAT);
    EXPECT_EQ(t[19].type, fe::DataType_t::FLOAT);
    // x and both gradients of its shape must all carry the given strides, not the contiguous ones.
    for (int64_t uid : {10, 16, 17}) EXPECT_EQ(t[uid].strides, (std::vector<int64_t>{16, 2, 16, 16})) << uid;

    // The same descriptor gives the same tensors again.
    auto again = tensorsOf(LayerNormPlanRepository::repository().makeBackwardGraph(d));
    // A uid absent from the second graph would be inserted empty by the lookup and so fail the
    // comparisons.
    for (const auto &[uid, tensor] : t) {
        EXPECT_EQ(again[uid].name, tensor.name);
        EXPECT_EQ(again[uid].dims, tensor.dims);
        EXPECT_EQ(again[uid].type, tensor.type);
    }
}

// One descriptor is switched from inference to training and then to a fused activation, and the
// uid set is checked after each change.
TEST_F(NormalizationGraphs, RmsNormGraphsHaveNoBiasAndSwishOwnsTheOutputUid) {
    CudnnRmsNormDescriptor d;
    d.outerSize = 4;
    d.normalizedFeatureCount = 6;
    d.name = "rms";
    const auto &repository = RmsNormPlanRepository::repository();
    // Three uids for x, scale and output. There is no bias, and outside training no statistics.
    EXPECT_EQ(uids(tensorsOf(repository.makeForwardGraph(d))), (std::set<int64_t>{30, 31, 32}));
    EXPECT_EQ(virtuals, 0);

    d.training = true;
    auto training = tensorsOf(repository.makeForwardGraph(d));
    // Training adds one statistic only, the inverse variance as uid 33; there is no mean.
    ASSERT_EQ(uids(training), (std::set<int64_t>{30, 31, 32, 33}));
    EXPECT_EQ(training[33].dims, (std::vector<int64_t>{4, 1, 1, 1}));
    EXPECT_EQ(training[33].type, fe::DataType_t::FLOAT);

    auto backward = tensorsOf(repository.makeBackwardGraph(d));
    // Backward reads 30, 31 and 33 again under the same uids, drops the output 32 and adds 34 to
    // 36 for the gradients.
    ASSERT_EQ(uids(backward), (std::set<int64_t>{30, 31, 33, 34, 35, 36}));
    EXPECT_EQ(backward[33].name, "rms_inv_variance");
    EXPECT_EQ(scalars, 0);

    d.training = false;
    d.fusedActivation = CudnnRmsNormFusedActivation::swish;
    // The parameter type may be bf16 here, whereas the layer-norm descriptor insists on fp32
    // parameters.
    d.inputDataType = d.outputDataType = d.parameterDataType = DataType::BF16;
    auto swish = tensorsOf(repository.makeForwardGraph(d));
    // The activated result takes uid 32, so a caller binds the same uids with or without the
    // activation.
    EXPECT_EQ(uids(swish), (std::set<int64_t>{30, 31, 32}));
    EXPECT_EQ(virtuals, 1);  // the normalised rows before the activation
    EXPECT_EQ(swish[32].type, fe::DataType_t::BFLOAT16);
    EXPECT_EQ(swish[32].dims, (std::vector<int64_t>{4, 6, 1, 1}));
}

// The two families reuse the uids of layer norm but arrange them differently: instance norm in
// four dimensions, adaptive layer norm in three.
TEST_F(NormalizationGraphs, InstanceAndAdaptiveLayerNormLayouts) {
    CudnnInstanceNormDescriptor instance;
    instance.batchSize = 2;
    instance.channelCount = 3;
    instance.spatialElementCount = 5;
    instance.training = true;
    instance.name = "in";
    auto t = tensorsOf(InstanceNormPlanRepository::repository().makeForwardGraph(instance));
    ASSERT_EQ(uids(t), (std::set<int64_t>{10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(t[10].dims, (std::vector<int64_t>{2, 3, 5, 1}));
    // Sample, channel and position step by 15, 5 and 1. The last element, (1, 2, 4), lies at 15 +
    // 10 + 4 = 29 of 30.
    EXPECT_EQ(t[13].strides, (std::vector<int64_t>{15, 5, 1, 1}));
    // Bias has one value per channel and is shared by the samples.
    EXPECT_EQ(t[12].dims, (std::vector<int64_t>{1, 3, 1, 1}));
    EXPECT_EQ(t[12].strides, (std::vector<int64_t>{3, 1, 1, 1}));
    // Statistics are kept per sample and channel, 2 * 3 values with a stride of 3 between samples.
    EXPECT_EQ(t[15].dims, (std::vector<int64_t>{2, 3, 1, 1}));
    EXPECT_EQ(t[15].strides, (std::vector<int64_t>{3, 1, 1, 1}));
    EXPECT_EQ(uids(tensorsOf(InstanceNormPlanRepository::repository().makeBackwardGraph(instance))),
              (std::set<int64_t>{10, 11, 14, 15, 16, 17, 18, 19}));

    CudnnAdaptiveLayerNormDescriptor adaptive;
    adaptive.batchSize = 2;
    adaptive.leadingFeatureCount = 3;
    // Four is not the multiple of 32 that validateForward asks of fp32, yet the factory is
    // expected to build the graph.
    adaptive.normalizedFeatureCount = 4;
    adaptive.training = true;
    adaptive.name = "ada";
    auto a = tensorsOf(AdaptiveLayerNormPlanRepository::repository().makeBackwardGraph(adaptive));
    ASSERT_EQ(uids(a), (std::set<int64_t>{10, 11, 14, 15, 16, 17, 18, 19}));
    EXPECT_EQ(a[17].dims, (std::vector<int64_t>{2, 3, 4}));
    // The last element, (1, 2, 3), lies at 12 + 8 + 3 = 23 of 24.
    EXPECT_EQ(a[17].strides, (std::vector<int64_t>{12, 4, 1}));
    // A parameter gradient keeps one row per sample, so its middle dimension is 1 and the step
    // between samples is 4.
    EXPECT_EQ(a[19].dims, (std::vector<int64_t>{2, 1, 4}));
    EXPECT_EQ(a[19].strides, (std::vector<int64_t>{4, 4, 1}));
    // One statistic per row of each sample: three rows, so samples are 3 apart.
    EXPECT_EQ(a[14].dims, (std::vector<int64_t>{2, 3, 1}));
    EXPECT_EQ(a[14].strides, (std::vector<int64_t>{3, 1, 1}));
    EXPECT_EQ(a[14].name, "ada_mean");
}

TEST_F(NormalizationGraphs, TensorDeclarationsAndRefusals) {
    const auto &repository = LayerNormPlanRepository::repository();
    auto graph = std::make_shared<CudnnFrontendGraph>();
    // A declaration with a type sets the uid, maps the type to the frontend's enum and leaves the
    // tensor non-virtual, so it can be bound by uid.
    auto typed = repository.tensor(graph, "t", 7, {1, 2}, {2, 1}, DataType::BF16);
    EXPECT_EQ(typed->get_data_type(), fe::DataType_t::BFLOAT16);
    EXPECT_TRUE(typed->has_uid());
    EXPECT_EQ(typed->get_uid(), 7);
    EXPECT_FALSE(typed->get_is_virtual());
    // ioTensor takes no type and leaves it unset on the tensor.
    auto io = repository.ioTensor(graph, "io", 8, {1, 2}, {2, 1});
    EXPECT_EQ(io->get_data_type(), fe::DataType_t::NOT_SET);
    EXPECT_EQ(io->get_name(), "io");
    // An unsupported type is refused with the name of the family whose repository was asked.
    expectInvalid([&] { repository.tensor(graph, "bad", 9, {1}, {1}, DataType::INT32); },
                  "Unsupported cuDNN Frontend LayerNorm dtype: int32");
    expectInvalid([&] { RmsNormPlanRepository::repository().tensor(graph, "bad", 9, {1}, {1}, DataType::UINT8); },
                  "Unsupported cuDNN Frontend RMSNorm dtype: uint8");

    // Channel count is unset as well, but the batch size is checked first. Setting it below lets
    // the next rule show.
    CudnnInstanceNormDescriptor instance;
    instance.spatialElementCount = 5;
    expectInvalid([&] { InstanceNormPlanRepository::repository().makeForwardGraph(instance); },
                  "Invalid cuDNN InstanceNorm descriptor: batchSize must be non-zero");
    instance.batchSize = 2;
    expectInvalid([&] { InstanceNormPlanRepository::repository().makeBackwardGraph(instance); },
                  "Invalid cuDNN InstanceNorm descriptor: channelCount must be non-zero");

    auto ln = layerNorm(true, DataType::FP32, DataType::FP32);
    // 2^63 is one past the largest int64, the type the graph's dimensions are given in.
    ln.normalizedFeatureCount = uint64_t{1} << 63;
    expectInvalid([&] { repository.makeForwardGraph(ln); },
                  "Invalid cuDNN LayerNorm descriptor: normalizedFeatureCount is too large for cuDNN Frontend int64 dimensions");
    CudnnRmsNormDescriptor empty;  // of two zero sizes the row count is reported
    expectInvalid([&] { RmsNormPlanRepository::repository().makeBackwardGraph(empty); },
                  "Invalid cuDNN RMSNorm descriptor: outerSize must be non-zero");
    // Only leadingFeatureCount is left unset, so its zero default is what the factory must report.
    CudnnAdaptiveLayerNormDescriptor adaptive;
    adaptive.batchSize = 1;
    adaptive.normalizedFeatureCount = 4;
    expectInvalid([&] { AdaptiveLayerNormPlanRepository::repository().makeForwardGraph(adaptive); },
                  "Invalid cuDNN AdaptiveLayerNorm descriptor: leadingFeatureCount must be non-zero");
}

}  // namespace
