// Element-type support sets of the device primitives; see CubDevicePrimitiveDTypes.h.
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveDTypes.h"

namespace VexaImplementation {

namespace {

// Base set of the key types. The default branch refuses whatever is not listed, 64-bit integers
// and fp8 included, so a new `DataType` stays unsupported until it is added here.
bool isTopKKeyType(DataType t) {
    switch (t) {
        case DataType::FP16:
        case DataType::FP32:
        case DataType::BF16:
        case DataType::INT8:
        case DataType::INT16:
        case DataType::INT32:
        case DataType::UINT8:
        case DataType::UINT16:
        case DataType::UINT32:
            return true;
        default:
            return false;
    }
}

// Built on the top-k set, so a type added there is also accepted for sort keys, select values and
// run-length input.
bool isRadixKeyType(DataType t) { return isTopKKeyType(t) || t == DataType::FP8_E4M3 || t == DataType::FP8_E5M2; }

// uint32 is the one integer accepted; int32 is refused.
bool isScanType(DataType t) {
    return t == DataType::FP16 || t == DataType::FP32 || t == DataType::BF16 || t == DataType::UINT32;
}

bool isFlagType(DataType t) { return t == DataType::UINT8 || t == DataType::BOOLEAN; }

}  // namespace

// These public predicates forward to shared sets: changing a helper above changes each primitive
// that forwards to it.
bool isCubRadixSortKeyDTypeSupported(DataType t) { return isRadixKeyType(t); }
bool isCubSelectValueDTypeSupported(DataType t) { return isRadixKeyType(t); }
bool isCubRunLengthEncodeDTypeSupported(DataType t) { return isRadixKeyType(t); }
bool isCubTopKKeyDTypeSupported(DataType t) { return isTopKKeyType(t); }
bool isCubFindKeyDTypeSupported(DataType t) { return isTopKKeyType(t); }
bool isCubExclusiveSumDTypeSupported(DataType t) { return isScanType(t); }
bool isCubScanDTypeSupported(DataType t) { return isScanType(t); }
bool isCubSegmentedExclusiveSumDTypeSupported(DataType t) { return isScanType(t); }
bool isCubRadixSortValueDTypeSupported(DataType t) { return t == DataType::UINT32; }
bool isCubTopKValueDTypeSupported(DataType t) { return t == DataType::UINT32; }
bool isCubSelectFlagDTypeSupported(DataType t) { return isFlagType(t); }
bool isCubFindFlagDTypeSupported(DataType t) { return isFlagType(t); }
// The only set here that admits uint64, since offsets may be wider than index payloads.
bool isCubSegmentOffsetDTypeSupported(DataType t) { return t == DataType::UINT32 || t == DataType::UINT64; }

}  // namespace VexaImplementation
