// The value-reduction entries' type refusals: every query and every launch names the refused input
// code, before anything touches the device.
#include "ReductionTestSupport.h"

#include "Utilities/TensorOperations/Cub/CubValueReductionLaunch.h"

#include <stdexcept>

using namespace ReductionTest;
using namespace VexaImplementation::CubReductionInternal;

namespace {

using S = CubReductionStageSemantics;
using T = CubReductionTransform;
using C = CubReductionCombine;
using F = CubReductionFinalize;

// The columns are transform, combine, finalize and divisor. Row 0, a plain sum with no finalize
// step, is reused at the end of the test as the stage that must accept the floating types.
const S everyOperation[] = {
    {T::Identity, C::Add, F::None, 1},      {T::Identity, C::Add, F::Divide, 7},  {T::Identity, C::Add, F::SquareRoot, 1},
    {T::AbsoluteValue, C::Add, F::None, 1}, {T::Square, C::Add, F::None, 1},      {T::Square, C::Add, F::SquareRoot, 1},
    {T::Identity, C::Minimum, F::None, 1},  {T::Identity, C::Maximum, F::None, 1}, {T::Identity, C::Multiply, F::None, 1},
};

}  // namespace

TEST_F(ReductionFixture, EveryValueEntryRefusesInputTypesItCannotWiden) {
    // The geometry is filled in by hand to fit the tensors below: 8 elements form one group and
    // give 1 output. Shape and path are therefore consistent, which leaves the input type as the
    // reason for a refusal.
    CubReductionGeometry geometry;
    geometry.path = CubReductionPath::Full;
    geometry.input_elements = geometry.reduction_size = 8;
    geometry.output_elements = 1;
    for (DataType refused : {DataType::FP64, DataType::INT32, DataType::UINT8, DataType::BOOLEAN}) {
        // The message carries the numeric value of the enum rather than a type name, so it is
        // built again for each refused type.
        const std::string message =
            "Unsupported CUB tensor reduction input dtype value " + std::to_string(static_cast<int>(refused)) + ".";
        const Tensor input(gpu(), TensorDescriptor(refused, {8}));
        const Tensor output(gpu(), TensorDescriptor(DataType::FP32, {1}));
        // One byte is enough here, since the launch has to throw on the input type before the
        // workspace size matters.
        const Tensor workspace(gpu(), TensorDescriptor(DataType::UINT8, {1}));
        for (const S &s : everyOperation) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(s.transform) << "/" << static_cast<int>(s.combine)
                                              << "/" << static_cast<int>(s.finalize) << " code "
                                              << static_cast<int>(refused));
            // Null pointers: the query never reads them.
            expectThrowWith<std::invalid_argument>(
                [&] { queryReductionBytes(s, refused, nullptr, 8, DataType::FP32, nullptr, geometry, 1.0f, stream); },
                message);
            // The launch takes real tensors where the query takes pointers, yet both must fail
            // with the same exception type and the same text for one refused type.
            expectThrowWith<std::invalid_argument>(
                [&] { launchReduction(s, workspace, 1, input, output, geometry, 1.0f, stream); }, message);
        }
    }
    // Every floating input type is accepted by the query.
    for (DataType accepted : {DataType::FP16, DataType::FP32, DataType::FP8_E4M3, DataType::FP8_E5M2, DataType::BF16})
        EXPECT_GE(queryReductionBytes(everyOperation[0], accepted, nullptr, 8, DataType::FP32, nullptr, geometry, 1.0f,
                                      stream),
                  1u);
}
