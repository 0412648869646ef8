// Every arithmetic launcher reports its own failed launch with the CUDA failure text, instead of
// leaving it to a later, unrelated check.
#include "ArithmeticTestSupport.h"

#include "Support/ThrownText.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Arithmetic/Average.h"
#include "Utilities/TensorOperations/Arithmetic/ElementwiseSubtract.h"
#include "Utilities/TensorOperations/Arithmetic/Exponentiation.h"
#include "Utilities/TensorOperations/Arithmetic/MultiplyByScalar.h"
#include "Utilities/TensorOperations/Arithmetic/Sum.h"
#include "Utilities/TensorOperations/Arithmetic/SumManyToOne.h"
#include "Utilities/TensorOperations/Arithmetic/SumScale.h"

#include <functional>
#include <string>
#include <vector>

using namespace VexaImplementation;
using ArithmeticTest::GuardedArray;
using ArithmeticTest::PointerArray;
using VexaTest::thrownText;

namespace {

// Checks that nine arithmetic launchers turn a failed kernel launch into an exception of their
// own. One stream is made unusable, small buffers are allocated, and each launcher runs on that
// stream inside a table of named callables. The thrown text must name the failing status check and
// the CUDA error. The thread's error state must then be clear, so that one launcher's failure
// cannot be mistaken for the next one's.
TEST(ArithmeticLaunchFailure, EveryLauncherThrowsTheLaunchError) {
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    // A stream whose CUDA stream is gone: every launch on it fails. Static, so its state does not
    // destroy the stream a second time.
    Stream broken(0);
    broken.informIsStatic();
    ASSERT_EQ(cudaStreamDestroy(broken.getStream()), cudaSuccess);

    // Eight elements cover every call in the table: the two-dimensional launchers take 4 by 2, the
    // others 8.
    GuardedArray<float> f(8), g(8), h(8);
    GuardedArray<__half> a(8), b(8), c(8);
    PointerArray<float> floatSources({f.data()});
    PointerArray<__half> halfSources({a.data()});
    // The callables capture by reference and run only in the loop below, so the buffers and the
    // broken stream must outlive this table.
    const std::vector<std::pair<const char *, std::function<void()>>> launchers = {
        {"average", [&] { launchAverage(c.data(), halfSources.data(), 1, 8, broken); }},
        {"subtract", [&] { launchElementwiseSubtract<float, float, float>(f.data(), g.data(), h.data(), 8, broken); }},
        {"exponentiation", [&] { launchExponentiation<float, float>(f.data(), h.data(), 8, broken); }},
        {"multiply", [&] { launchMultiplyByScalar<float, float, float>(f.data(), g.data(), h.data(), 4, 2, broken); }},
        {"sumScale", [&] { launchSumScale<float, float, float, float>(h.data(), f.data(), g.data(), 1.0f, 8, broken); }},
        {"sumScaleHalfAll",
         [&] { launchSumScaleHalfAll(c.data(), a.data(), b.data(), __float2half_rn(1.0f), 8, broken); }},
        {"sum", [&] { launchSum<float>(h.data(), floatSources.data(), 1, 8, broken); }},
        {"sumManyToOne", [&] { launchSumManyToOne<float, float>(f.data(), h.data(), 4, 2, false, false, broken); }},
        {"sumBatch", [&] { launchSumBatch<float, float>(f.data(), h.data(), 4, 2, false, broken); }},
    };
    for (const auto &[name, launch] : launchers) {
        const std::string text = thrownText(launch);
        EXPECT_TRUE(VexaTest::isStatusFailure(text, "cudaGetLastError()")) << name << ": " << text;
        EXPECT_TRUE(VexaTest::contains(text, "cudaErrorInvalidResourceHandle (400)")) << name << ": " << text;
        // A launcher that threw without consuming the error would leave it pending, and the next
        // entry could pass by reporting it.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << name;
    }
    // The seven fp32 launchers all receive h; after their failed launches the memory around it
    // must be unchanged.
    EXPECT_TRUE(h.guardsIntact());
}

}  // namespace
