// The whole-tensor and fixed-segment reductions run as one CUB device call against a host maximum,
// the paths no direct launcher runs are refused or skipped by name, and a failed CUB call reports
// the call, the CUDA error name, code and description.
#include "ReductionTestSupport.h"

#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/TensorOperations/Cub/CubValueReductionLaunch.h"

#include <cuda_runtime_api.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace ReductionTest;
using namespace VexaImplementation::CubReductionInternal;

namespace {

using S = CubReductionStageSemantics;
using T = CubReductionTransform;
using C = CubReductionCombine;
using F = CubReductionFinalize;

// Neither stage changes the elements or the finished value (Identity, None); they differ only in
// how two values combine. The maximum suits the comparison test because its result is always one
// of the inputs, so no rounding has to be tolerated.
const S maximum{T::Identity, C::Maximum, F::None, 1};
const S sum{T::Identity, C::Add, F::None, 1};

// One device call to exercise: the shape to reduce, the single axis reduced, and the path the
// geometry analysis must choose for it.
struct Case {
    const char *name;
    std::vector<uint64_t> dims;
    /// Empty: dense. Otherwise a view over `storage` elements.
    std::vector<uint64_t> strides;
    // Number of elements uploaded behind a strided view. Dense cases leave it 0, because storageOf
    // then multiplies the dimensions instead.
    uint64_t storage;
    uint32_t axis;
    CubReductionPath path;
};

// The order matters: AFailedCubCallNamesTheCallAndTheCudaError picks these entries by index and
// pairs each with the text of its CUB call. In the strided case the last element read is 299 * 3 =
// 897, which fits in the 900 stored. Reducing axis 1 of {4, 10} leaves 4 outputs of 10 elements
// each.
const Case deviceCases[] = {
    {"whole tensor", {1000}, {}, 0, 0, CubReductionPath::Full},
    {"strided rank-1", {300}, {3}, 900, 0, CubReductionPath::Full},
    {"segments of 10", {4, 10}, {}, 0, 1, CubReductionPath::FixedSegment},
};

class DeviceReductionPaths : public ReductionFixture {
   protected:
    // Elements to generate for a case, which for a view is more than the product of its
    // dimensions: the strided case needs 900 values although only 300 of them are reduced.
    static uint64_t storageOf(const Case &c) {
        if (!c.strides.empty())
            return c.storage;
        uint64_t n = 1;
        for (uint64_t d : c.dims)
            n *= d;
        return n;
    }
    // `values` must hold storageOf(c) elements. A strided case is uploaded flat and then viewed
    // from element 0 with the case's strides, so the gaps between viewed elements hold real values
    // that a reduction ignoring the stride would pick up.
    Tensor inputFor(const Case &c, const std::vector<float> &values) {
        if (c.strides.empty())
            return uploadAs(values, DataType::FP32, c.dims, stream);
        return uploadAs(values, DataType::FP32, {c.storage}, stream).aliasView(c.dims, c.strides, 0);
    }
};

TEST_F(DeviceReductionPaths, WholeTensorAndSegmentsMatchTheHostMaximum) {
    for (const Case &c : deviceCases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> values = gridValues(storageOf(c), 11);
        const Tensor input = inputFor(c, values);
        const CubReductionGeometry geometry =
            CubReduction::analyzeGeometry(input.getDimensions(), input.getStridesElements(), {c.axis});
        // Stops the test if the analysis picks another path, since a matching maximum would then
        // prove nothing about the CUB call the case is meant to cover.
        ASSERT_EQ(geometry.path, c.path);
        const Tensor output(gpu(), TensorDescriptor(DataType::FP32, {geometry.output_elements}));
        // The query takes the same semantics, types, geometry and scale as the launch below, so
        // the size it returns belongs to exactly that call.
        const uint64_t bytes = queryReductionBytes(maximum, DataType::FP32, input.getMemPtr<void>(),
                                                   input.getTotalNumElements(), DataType::FP32,
                                                   output.getMemPtr<void>(), geometry, 2.0f, stream);
        // The size becomes the dimension of the workspace tensor, so even a call without real
        // needs has to report one byte.
        ASSERT_GE(bytes, 1u);
        const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {bytes}));
        stream.synchronize();
        launchReduction(maximum, workspace, bytes, input, output, geometry, 2.0f, stream);
        const std::vector<float> got = download(output, stream);

        // Output o is the maximum of its segment (the whole tensor: one segment of every element).
        const uint64_t segment = geometry.reduction_size, step = c.strides.empty() ? 1 : c.strides[0];
        // Element r of output o sits at (o * segment + r) * step in the uploaded values. For the
        // {4, 10} case, o = 2 and r = 5 give element 25; in the strided case o stays 0 and r = 299
        // gives 897.
        for (uint64_t o = 0; o < geometry.output_elements; ++o) {
            double best = -std::numeric_limits<double>::infinity();
            for (uint64_t r = 0; r < segment; ++r)
                best = std::max(best, static_cast<double>(values[(o * segment + r) * step]));
            // Exact equality holds because doubling a float of ordinary size loses no bits. The
            // factor 2 is the scale passed to the launch, so a scale that is dropped or applied
            // twice fails here.
            EXPECT_EQ(got[o], 2.0 * best) << "output " << o;
        }
    }
}

TEST_F(DeviceReductionPaths, PathsWithoutADirectLauncherAreSkippedOrRefusedByName) {
    const Tensor input = uploadAs(gridValues(8, 1), DataType::FP32, {8}, stream);
    // The 7 is a marker: a launch that is supposed to do nothing must leave it in place.
    const Tensor output = uploadAs({7.0f}, DataType::FP32, {1}, stream);
    const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {256}));
    // The path is kept as a raw number so that values such as 6 and 255, which must be refused as
    // unsupported, can be listed too.
    struct Refusal {
        uint8_t path;
        const char *launchMessage;  // null: no work, nothing written
        const char *queryMessage;
    };
    const Refusal refusals[] = {
        {3, nullptr, nullptr},
        {4, "Dense CUB reduction received offset-segmented geometry.",
         "Dense CUB reduction received offset-segmented geometry."},
        {5, "Composed dense reduction must be launched by the stamped composition wrapper.",
         "Composed dense reduction must be queried by the stamped composition wrapper."},
        {6, "Unsupported CUB reduction path value 6.", "Unsupported CUB reduction path value 6."},
        {255, "Unsupported CUB reduction path value 255.", "Unsupported CUB reduction path value 255."},
    };
    // A valid dense geometry over 8 elements. The loop overwrites only its path, so the outcome of
    // each row depends on that field and not on sizes or strides.
    CubReductionGeometry geometry = CubReduction::analyzeGeometry({8}, 0u);
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(static_cast<int>(r.path));
        geometry.path = static_cast<CubReductionPath>(r.path);
        // Input and output are null here: the answer or the refusal has to come from the path and
        // the sizes alone.
        const auto query = [&] {
            return queryReductionBytes(maximum, DataType::FP32, nullptr, 8, DataType::FP32, nullptr, geometry, 1.0f,
                                       stream);
        };
        const auto launch = [&] {
            launchReduction(maximum, workspace, 256, input, output, geometry, 1.0f, stream);
        };
        // Path 3 is the no-work case: it still asks for one byte so a workspace can be allocated,
        // and its launch returns without an exception. The other rows must throw from the launch
        // and from the query, and path 5 words the two differently.
        if (r.launchMessage == nullptr) {
            EXPECT_EQ(query(), 1u);
            launch();
            EXPECT_EQ(download(output, stream)[0], 7.0f);
        } else {
            expectThrowWith<std::logic_error>(launch, r.launchMessage);
            expectThrowWith<std::logic_error>([&] { query(); }, r.queryMessage);
        }
    }
}

TEST_F(DeviceReductionPaths, ZeroSegmentsEnqueueNothing) {
    const Tensor input = uploadAs(gridValues(8, 1), DataType::FP32, {8}, stream);
    const Tensor output = uploadAs({7.0f}, DataType::FP32, {1}, stream);
    CubReductionGeometry geometry = CubReduction::analyzeGeometry({2, 4}, 1u);
    ASSERT_EQ(geometry.path, CubReductionPath::FixedSegment);
    // The analysis yields 2 segments of 4 for {2, 4}. Clearing only the output count keeps the
    // path at FixedSegment, so it is the launcher of that path that has to cope with zero
    // segments.
    geometry.output_elements = 0;
    EXPECT_EQ(queryReductionBytes(sum, DataType::FP32, nullptr, 8, DataType::FP32, nullptr, geometry, 1.0f, stream),
              1u);
    const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {1}));
    launchReduction(sum, workspace, 1, input, output, geometry, 1.0f, stream);
    // A sum that ran anyway would have replaced the marker at element 0.
    EXPECT_EQ(download(output, stream)[0], 7.0f);
}

TEST_F(DeviceReductionPaths, AFailedCubCallNamesTheCallAndTheCudaError) {
    // Too little temporary storage: CUB refuses the call with cudaErrorInvalidValue.
    struct Expected {
        // A reference is enough because deviceCases has static storage and outlives the table.
        const Case &c;
        const char *prefix;
    };
    // Each prefix spells out the failing call with its arguments as written in the launcher, so a
    // change to that call's wording or position has to be mirrored here. The three texts also show
    // that each case reached its own CUB entry point.
    const Expected expected[] = {
        {deviceCases[0],
         "Utilities/TensorOperations/Cub/CubReductionOperation:3800: cub::DeviceReduce::TransformReduce("
         "temp_storage_ptr, temp_storage_bytes, input.getMemPtr<InputT>(), output_iterator, "
         "static_cast<int64_t>(input.getTotalNumElements()), reduction_op, device_input_transform, init, stream)"},
        {deviceCases[1],
         "Utilities/TensorOperations/Cub/CubReductionOperation:3791: cub::DeviceReduce::Reduce(temp_storage_ptr, "
         "temp_storage_bytes, input_iterator, output_iterator, static_cast<int64_t>(input.getTotalNumElements()), "
         "reduction_op, init, stream)"},
        {deviceCases[2],
         "Utilities/TensorOperations/Cub/CubReductionOperation:3813: cub::DeviceSegmentedReduce::Reduce("
         "temp_storage_ptr, temp_storage_bytes, input_iterator, output_iterator, "
         "static_cast<int64_t>(geometry.output_elements), static_cast<int>(geometry.reduction_size), reduction_op, "
         "init, stream)"},
    };
    // The code and the description come from the CUDA runtime in use, so only the error's name is
    // fixed text.
    const std::string failure = std::string(" failed with cudaErrorInvalidValue (") +
                                std::to_string(static_cast<int>(cudaErrorInvalidValue)) +
                                "): " + cudaGetErrorString(cudaErrorInvalidValue);
    // The buffer is real and its pointer is not null. That matters because CUB takes a null
    // temporary pointer as a size query, which would succeed instead of failing.
    const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {256}));
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.c.name);
        const Tensor input = inputFor(e.c, gridValues(storageOf(e.c), 2));
        const CubReductionGeometry geometry =
            CubReduction::analyzeGeometry(input.getDimensions(), input.getStridesElements(), {e.c.axis});
        const Tensor output(gpu(), TensorDescriptor(DataType::FP32, {geometry.output_elements}));
        // The byte count of 0 in this launch is what makes the storage too small; the 256 bytes
        // behind the pointer are never announced to CUB.
        expectThrowWith<std::runtime_error>(
            [&] { launchReduction(sum, workspace, 0, input, output, geometry, 1.0f, stream); },
            e.prefix + failure);
    }
}

}  // namespace
