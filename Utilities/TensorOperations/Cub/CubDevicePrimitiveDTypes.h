// Which element types each device primitive (sorts, selections, searches, run-length encodings,
// scans, segment offsets) accepts. The primitive validators apply exactly these sets.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace VexaImplementation {

/// fp16, fp32, bf16, both fp8 formats, and the 8-, 16- and 32-bit integers.
bool isCubRadixSortKeyDTypeSupported(DataType dataType);
bool isCubSelectValueDTypeSupported(DataType dataType);
bool isCubRunLengthEncodeDTypeSupported(DataType dataType);
/// As the radix-sort keys without fp8.
bool isCubTopKKeyDTypeSupported(DataType dataType);
bool isCubFindKeyDTypeSupported(DataType dataType);
/// fp16, fp32, bf16 and uint32.
bool isCubExclusiveSumDTypeSupported(DataType dataType);
bool isCubScanDTypeSupported(DataType dataType);
bool isCubSegmentedExclusiveSumDTypeSupported(DataType dataType);
/// uint32 only: the values are index payloads.
bool isCubRadixSortValueDTypeSupported(DataType dataType);
bool isCubTopKValueDTypeSupported(DataType dataType);
/// uint8 and bool.
bool isCubSelectFlagDTypeSupported(DataType dataType);
bool isCubFindFlagDTypeSupported(DataType dataType);
/// uint32 and uint64.
bool isCubSegmentOffsetDTypeSupported(DataType dataType);

}  // namespace VexaImplementation
