// Extract a box of a tensor into a dense tensor, and pad a dense tensor into the box of a larger
// zero tensor.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Common/Stream.h"

/// Enqueues on `stream` (on the calling thread's current GPU) dest_d[e] = the element of the outer
/// tensor source_d at the region coordinates of e, for the numDestElements elements of the dense
/// region. Per dimension (outermost first), device arrays: outerStrides_d and regionStrides_d (in
/// elements; the region's are its dense strides), regionStart_d (the outer index of the region's
/// first element) and regionLast_d (its last, inclusive; not read here). Bits are copied unchanged.
/// Throws for a data type without elements (dispatchTensorDataType), the failed check
/// "dest_d != source_d", and the CUDA failure text for a failed launch.
void launchExtract(void *dest_d, void *source_d, unsigned long numDestElements, unsigned int numDimensions,
                   unsigned long *outerStrides_d, unsigned long *regionStrides_d, unsigned int *regionStart_d,
                   unsigned int *regionLast_d, VexaImplementation::DataType dataType, VexaImplementation::Stream stream);

/// The inverse of launchExtract: every element of the outer tensor dest_d (numDestElements of them,
/// dense strides outerStrides_d) receives the dense region source_d's element when it lies in the
/// region from regionStart_d to regionLast_d in every dimension, and zero otherwise.
void launchPad(void *dest_d, void *source_d, unsigned long numDestElements, unsigned int numDimensions,
               unsigned long *outerStrides_d, unsigned long *regionStrides_d, unsigned int *regionStart_d,
               unsigned int *regionLast_d, VexaImplementation::DataType dataType, VexaImplementation::Stream stream);
