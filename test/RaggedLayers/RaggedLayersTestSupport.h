// Helpers shared by the ragged and embedding layer tests.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

namespace VexaTest {

/// Copies `source` into `destination` and waits, so later work on any stream sees the values and the
/// source may go away.
inline void copyNow(VexaImplementation::Tensor destination, const VexaImplementation::Tensor &source) {
    VexaImplementation::Stream stream(0);
    destination.copyFromAsync(source, stream);
    stream.synchronize();
}

}  // namespace VexaTest
