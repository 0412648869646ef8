// Stores of host values into device memory in stream order.
#pragma once

#include "Utilities/Common/Stream.h"

namespace VexaImplementation {

/// Enqueues on `stream` the store of `first` into dest_d[0] and `second` into dest_d[1], values taken
/// now: the caller may change its copies as soon as this returns. The stream's GPU is current for
/// the call and the caller's device afterwards. A null dest_d is a failed check; a failed launch (or
/// an error pending on the thread, which stays pending) throws the CUDA failure text.
void launchSetInt64Pair(long *dest_d, long first, long second, Stream stream);

}  // namespace VexaImplementation
