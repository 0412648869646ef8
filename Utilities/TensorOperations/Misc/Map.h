// Index maps: a gather through an index map, and sums of groups of mapped elements.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Common/Stream.h"

/// Enqueues on `stream` (on the calling thread's current GPU) dest_d[e] = source_d[map_d[e]] for
/// e < numElements, in elements of `dataType`, bits unchanged. Map entries are not bounds-checked.
/// Throws for a data type without elements, the failed check "dest_d != source_d" (also with no
/// elements) and the CUDA failure text for a failed launch. Instantiated for unsigned char,
/// unsigned short, unsigned int and unsigned long indices.
template <typename IndexT>
void launchMap(void *dest_d, void *source_d, IndexT *map_d, IndexT numElements, VexaImplementation::DataType dataType,
               VexaImplementation::Stream stream);

/// For each of numElements records of n + 1 map entries (a destination index, then n source
/// indices): dest_d[destination] = the sum of the n sources, accumulated in fp64 from +0.0 in map
/// order and converted to the element type once (narrow floats through fp32). Destinations must be
/// distinct. Same failures as launchMap.
template <typename IndexT>
void launchMapNInto1(unsigned int n, void *dest_d, void *source_d, IndexT *map_d, IndexT numElements,
                     VexaImplementation::DataType dataType, VexaImplementation::Stream stream);
