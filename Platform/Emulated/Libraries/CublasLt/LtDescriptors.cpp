// cuBLASLt descriptor entry points of the emulation: matmul descriptors, matrix layouts and
// preferences (create, init on caller memory, destroy, set and get attributes).
#include "Libraries/CublasLt/LtDescriptors.h"

#include "Libraries/CublasLt/LtTypes.h"
#include "Runtime/EntryPoint.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

using namespace VexaEmulation;

namespace {

// Descriptors freed by their Destroy call. A later call with one of them must be refused without
// reading its memory (freed, perhaps reused); the address leaves the set when a descriptor is made
// there again. Leaked on purpose, as the rest of the emulation's state (Note [Emulation lifetime]).
struct DestroyedDescriptors {
    // Guards addresses. It is held for one lookup or one update at a time, not while a descriptor
    // is being used.
    std::mutex mutex;
    // Compared by value only. An entry may point at memory already given back, so nothing may be
    // read through it.
    std::unordered_set<const void *> addresses;
};

// The function-local static is built once, on the first call, even when several threads arrive
// together. No destructor runs at exit, so a very late Destroy still finds the set usable.
DestroyedDescriptors &destroyedDescriptors() {
    static auto *instance = new DestroyedDescriptors;
    return *instance;
}

// Looks up the address alone, which lets the handle lookups below ask this before they read the
// magic word.
bool wasDestroyed(const void *descriptor) {
    DestroyedDescriptors &destroyed = destroyedDescriptors();
    std::lock_guard lock(destroyed.mutex);
    return destroyed.addresses.count(descriptor) != 0;
}

// Both directions may be repeated: inserting an address twice or erasing one that is absent
// changes nothing. The init functions rely on this and erase without asking first.
void setDestroyed(const void *descriptor, bool isDestroyed) {
    DestroyedDescriptors &destroyed = destroyedDescriptors();
    std::lock_guard lock(destroyed.mutex);
    if (isDestroyed) destroyed.addresses.insert(descriptor);
    else destroyed.addresses.erase(descriptor);
}

}  // namespace

namespace VexaEmulation {

// The order of the tests matters. Null goes first, then the destroyed set, and only then is the
// magic word read, since a destroyed descriptor's memory is no longer ours to read. The magic word
// also tells the kinds apart: a layout passed here holds 0x4c744c59 instead of 0x4c744d44 and
// gives null.
LtMatmulDesc *ltMatmulDesc(cublasLtMatmulDesc_t desc) {
    auto *state = reinterpret_cast<LtMatmulDesc *>(desc);
    return state != nullptr && !wasDestroyed(state) && state->magic == kLtMatmulDescMagic ? state : nullptr;
}
// Same order of tests as ltMatmulDesc, with the layout's own magic word.
LtLayout *ltLayout(cublasLtMatrixLayout_t layout) {
    auto *state = reinterpret_cast<LtLayout *>(layout);
    return state != nullptr && !wasDestroyed(state) && state->magic == kLtLayoutMagic ? state : nullptr;
}
// Same order of tests as ltMatmulDesc. The cast alone proves nothing about the memory, so entry
// points must use the returned pointer and check it for null.
LtPreference *ltPreference(cublasLtMatmulPreference_t preference) {
    auto *state = reinterpret_cast<LtPreference *>(preference);
    return state != nullptr && !wasDestroyed(state) && state->magic == kLtPreferenceMagic ? state : nullptr;
}
// No entry point here creates or frees an algorithm, so its address never enters the destroyed set
// and the magic word alone decides.
const LtAlgo *ltAlgo(const cublasLtMatmulAlgo_t *algo) {
    auto *state = reinterpret_cast<const LtAlgo *>(algo);
    return state != nullptr && state->magic == kLtAlgoMagic ? state : nullptr;
}
LtAlgo *ltAlgo(cublasLtMatmulAlgo_t *algo) {
    auto *state = reinterpret_cast<LtAlgo *>(algo);
    return state != nullptr && state->magic == kLtAlgoMagic ? state : nullptr;
}

}  // namespace VexaEmulation

namespace {

/// Where one attribute lives in its descriptor; size 0 means the attribute is unknown.
struct Field {
    // Counted from the start of the state struct, which is also the start of the toolkit's opaque
    // struct.
    size_t offset = 0;
    size_t size = 0;
};

// Offset and size come from the same member, so the member's type fixes the size a caller must
// pass: 4 bytes for transA, 1 for fastAccum, 8 for rows. Changing a member's width changes what
// Set and Get accept.
#define VEXA_LT_FIELD(Struct, member) Field{offsetof(Struct, member), sizeof(Struct::member)}

// Set and Get share this table, so an attribute added here becomes both writable and readable. One
// with a restricted set of values also needs a case in matmulDescValueAllowed.
Field matmulDescField(cublasLtMatmulDescAttributes_t attribute) {
    switch (attribute) {
    case CUBLASLT_MATMUL_DESC_COMPUTE_TYPE: return VEXA_LT_FIELD(LtMatmulDesc, computeType);
    case CUBLASLT_MATMUL_DESC_SCALE_TYPE: return VEXA_LT_FIELD(LtMatmulDesc, scaleType);
    case CUBLASLT_MATMUL_DESC_POINTER_MODE: return VEXA_LT_FIELD(LtMatmulDesc, pointerMode);
    case CUBLASLT_MATMUL_DESC_TRANSA: return VEXA_LT_FIELD(LtMatmulDesc, transA);
    case CUBLASLT_MATMUL_DESC_TRANSB: return VEXA_LT_FIELD(LtMatmulDesc, transB);
    case CUBLASLT_MATMUL_DESC_TRANSC: return VEXA_LT_FIELD(LtMatmulDesc, transC);
    case CUBLASLT_MATMUL_DESC_FILL_MODE: return VEXA_LT_FIELD(LtMatmulDesc, fillMode);
    case CUBLASLT_MATMUL_DESC_EPILOGUE: return VEXA_LT_FIELD(LtMatmulDesc, epilogue);
    // For the pointer attributes the stored value is the address itself. The caller's buf points
    // at a pointer, and the data behind that pointer is not copied.
    case CUBLASLT_MATMUL_DESC_BIAS_POINTER: return VEXA_LT_FIELD(LtMatmulDesc, bias);
    case CUBLASLT_MATMUL_DESC_BIAS_BATCH_STRIDE: return VEXA_LT_FIELD(LtMatmulDesc, biasBatchStride);
    case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_POINTER: return VEXA_LT_FIELD(LtMatmulDesc, aux);
    case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_LD: return VEXA_LT_FIELD(LtMatmulDesc, auxLd);
    case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_BATCH_STRIDE: return VEXA_LT_FIELD(LtMatmulDesc, auxBatchStride);
    case CUBLASLT_MATMUL_DESC_ALPHA_VECTOR_BATCH_STRIDE: return VEXA_LT_FIELD(LtMatmulDesc, alphaVectorBatchStride);
    case CUBLASLT_MATMUL_DESC_SM_COUNT_TARGET: return VEXA_LT_FIELD(LtMatmulDesc, smCountTarget);
    case CUBLASLT_MATMUL_DESC_A_SCALE_POINTER: return VEXA_LT_FIELD(LtMatmulDesc, aScale);
    case CUBLASLT_MATMUL_DESC_B_SCALE_POINTER: return VEXA_LT_FIELD(LtMatmulDesc, bScale);
    case CUBLASLT_MATMUL_DESC_C_SCALE_POINTER: return VEXA_LT_FIELD(LtMatmulDesc, cScale);
    case CUBLASLT_MATMUL_DESC_D_SCALE_POINTER: return VEXA_LT_FIELD(LtMatmulDesc, dScale);
    case CUBLASLT_MATMUL_DESC_AMAX_D_POINTER: return VEXA_LT_FIELD(LtMatmulDesc, amaxD);
    case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_DATA_TYPE: return VEXA_LT_FIELD(LtMatmulDesc, auxDataType);
    case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_SCALE_POINTER: return VEXA_LT_FIELD(LtMatmulDesc, auxScale);
    case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_AMAX_POINTER: return VEXA_LT_FIELD(LtMatmulDesc, auxAmax);
    // An int8_t member, so a caller passing a 4-byte integer for this attribute is refused by the
    // exact size check.
    case CUBLASLT_MATMUL_DESC_FAST_ACCUM: return VEXA_LT_FIELD(LtMatmulDesc, fastAccum);
    case CUBLASLT_MATMUL_DESC_BIAS_DATA_TYPE: return VEXA_LT_FIELD(LtMatmulDesc, biasDataType);
    case CUBLASLT_MATMUL_DESC_A_SCALE_MODE: return VEXA_LT_FIELD(LtMatmulDesc, aScaleMode);
    case CUBLASLT_MATMUL_DESC_B_SCALE_MODE: return VEXA_LT_FIELD(LtMatmulDesc, bScaleMode);
    case CUBLASLT_MATMUL_DESC_C_SCALE_MODE: return VEXA_LT_FIELD(LtMatmulDesc, cScaleMode);
    case CUBLASLT_MATMUL_DESC_D_SCALE_MODE: return VEXA_LT_FIELD(LtMatmulDesc, dScaleMode);
    case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_SCALE_MODE: return VEXA_LT_FIELD(LtMatmulDesc, auxScaleMode);
    case CUBLASLT_MATMUL_DESC_D_OUT_SCALE_POINTER: return VEXA_LT_FIELD(LtMatmulDesc, dOutScale);
    case CUBLASLT_MATMUL_DESC_D_OUT_SCALE_MODE: return VEXA_LT_FIELD(LtMatmulDesc, dOutScaleMode);
    case CUBLASLT_MATMUL_DESC_EMULATION_DESCRIPTOR: return VEXA_LT_FIELD(LtMatmulDesc, emulationDesc);
    // The empty Field has size 0, which setters and getters turn into INVALID_VALUE.
    default: return {};
    }
}

// Serves both Set and Get for layouts. Member widths differ: rows, cols, ld and the offsets take 8
// bytes, while type, order, batch count and batch mode take 4.
Field layoutField(cublasLtMatrixLayoutAttribute_t attribute) {
    switch (attribute) {
    case CUBLASLT_MATRIX_LAYOUT_TYPE: return VEXA_LT_FIELD(LtLayout, type);
    case CUBLASLT_MATRIX_LAYOUT_ORDER: return VEXA_LT_FIELD(LtLayout, order);
    case CUBLASLT_MATRIX_LAYOUT_ROWS: return VEXA_LT_FIELD(LtLayout, rows);
    case CUBLASLT_MATRIX_LAYOUT_COLS: return VEXA_LT_FIELD(LtLayout, cols);
    case CUBLASLT_MATRIX_LAYOUT_LD: return VEXA_LT_FIELD(LtLayout, ld);
    case CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT: return VEXA_LT_FIELD(LtLayout, batchCount);
    case CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET: return VEXA_LT_FIELD(LtLayout, stride);
    case CUBLASLT_MATRIX_LAYOUT_PLANE_OFFSET: return VEXA_LT_FIELD(LtLayout, planeOffset);
    case CUBLASLT_MATRIX_LAYOUT_BATCH_MODE: return VEXA_LT_FIELD(LtLayout, batchMode);
    default: return {};
    }
}

// Serves both Set and Get for preferences, in the same way as the two tables above.
Field preferenceField(cublasLtMatmulPreferenceAttributes_t attribute) {
    switch (attribute) {
    case CUBLASLT_MATMUL_PREF_SEARCH_MODE: return VEXA_LT_FIELD(LtPreference, searchMode);
    case CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES: return VEXA_LT_FIELD(LtPreference, maxWorkspaceBytes);
    case CUBLASLT_MATMUL_PREF_REDUCTION_SCHEME_MASK: return VEXA_LT_FIELD(LtPreference, reductionSchemeMask);
    // The four alignments share one array of 4-byte elements, so A, B, C and D sit 0, 4, 8 and 12
    // bytes into it. VEXA_LT_FIELD would give the whole array, with size 16, and cannot be used
    // here.
    case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES: return Field{offsetof(LtPreference, minAlignment) + 0, 4};
    case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES: return Field{offsetof(LtPreference, minAlignment) + 4, 4};
    case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES: return Field{offsetof(LtPreference, minAlignment) + 8, 4};
    case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_D_BYTES: return Field{offsetof(LtPreference, minAlignment) + 12, 4};
    case CUBLASLT_MATMUL_PREF_MAX_WAVES_COUNT: return VEXA_LT_FIELD(LtPreference, maxWavesCount);
    case CUBLASLT_MATMUL_PREF_IMPL_MASK: return VEXA_LT_FIELD(LtPreference, implMask);
    default: return {};
    }
}

// Copies bytes because buf is untyped caller memory that may not be aligned for int32_t. It always
// reads 4 bytes, so the caller must have checked the pointer and the size first.
int32_t readInt32(const void *buf) {
    int32_t value;
    std::memcpy(&value, buf, sizeof(value));
    return value;
}

/// The values a matmul descriptor accepts for its enumerated attributes; the real library refuses
/// others with INVALID_VALUE when they are set.
bool matmulDescValueAllowed(cublasLtMatmulDescAttributes_t attribute, const void *buf) {
    // Each attribute with a case here is stored in a 4-byte member. Once the setter has matched
    // the size against the field, readInt32 stays inside buf.
    switch (attribute) {
    case CUBLASLT_MATMUL_DESC_POINTER_MODE: {
        const int32_t mode = readInt32(buf);
        // Both ends are included. The test depends on the toolkit numbering its pointer modes
        // without gaps between these two.
        return mode >= CUBLASLT_POINTER_MODE_HOST && mode <= CUBLASLT_POINTER_MODE_ALPHA_DEVICE_VECTOR_BETA_HOST;
    }
    case CUBLASLT_MATMUL_DESC_TRANSA:
    case CUBLASLT_MATMUL_DESC_TRANSB:
    case CUBLASLT_MATMUL_DESC_TRANSC: {
        const int32_t op = readInt32(buf);
        // The values are listed one by one because the cuBLAS operation enum has a further value,
        // plain conjugation, which must be refused.
        return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C;
    }
    // The epilogue is handled as an unsigned word, matching the member's type, and
    // isKnownLtEpilogue decides which ones exist.
    case CUBLASLT_MATMUL_DESC_EPILOGUE: return isKnownLtEpilogue(static_cast<uint32_t>(readInt32(buf)));
    case CUBLASLT_MATMUL_DESC_A_SCALE_MODE:
    case CUBLASLT_MATMUL_DESC_B_SCALE_MODE:
    case CUBLASLT_MATMUL_DESC_C_SCALE_MODE:
    case CUBLASLT_MATMUL_DESC_D_SCALE_MODE:
    case CUBLASLT_MATMUL_DESC_EPILOGUE_AUX_SCALE_MODE:
    case CUBLASLT_MATMUL_DESC_D_OUT_SCALE_MODE: {
        const int32_t mode = readInt32(buf);
        // The six scale-mode attributes share one inclusive range, from scalar to the 128-element
        // vector mode.
        return mode >= CUBLASLT_MATMUL_MATRIX_SCALE_SCALAR_32F && mode <= CUBLASLT_MATMUL_MATRIX_SCALE_VEC128_32F;
    }
    // Attributes with no case, such as pointers, strides and data types, are stored as given.
    default: return true;
    }
}

// The layout counterpart of matmulDescValueAllowed, with the same precondition: pointer and size
// are checked before the call.
bool layoutValueAllowed(cublasLtMatrixLayoutAttribute_t attribute, const void *buf) {
    switch (attribute) {
    case CUBLASLT_MATRIX_LAYOUT_ORDER: {
        const int32_t order = readInt32(buf);
        return order >= CUBLASLT_ORDER_COL && order <= CUBLASLT_ORDER_COL32_2R_4R4;
    }
    // Zero and negative counts are refused. As initLayout starts at 1, a count set through these
    // entry points stays at least 1.
    case CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT: return readInt32(buf) >= 1;
    case CUBLASLT_MATRIX_LAYOUT_BATCH_MODE: {
        const int32_t mode = readInt32(buf);
        return mode == CUBLASLT_BATCH_MODE_STRIDED || mode == CUBLASLT_BATCH_MODE_POINTER_ARRAY;
    }
    // Type, rows, cols, leading dimension and offsets are stored without a check, as they are in
    // initLayout.
    default: return true;
    }
}

// The field must come from the table that matches the object's type, since the offset is applied
// blindly. A refused call leaves the object unchanged.
cublasStatus_t setField(void *object, Field field, const void *buf, size_t sizeInBytes) {
    // The matmul and layout setters have made these tests already, but the preference setter
    // relies on them being here.
    if (field.size == 0 || buf == nullptr || sizeInBytes != field.size) return CUBLAS_STATUS_INVALID_VALUE;
    std::memcpy(static_cast<char *>(object) + field.offset, buf, field.size);
    return CUBLAS_STATUS_SUCCESS;
}

// The real library's read protocol: size 0 asks for the size (sizeWritten must be given); otherwise
// buf must be given and the size must match exactly.
cublasStatus_t getField(const void *object, Field field, void *buf, size_t sizeInBytes, size_t *sizeWritten) {
    // Tested before the size query, so asking for the size of an unknown attribute fails too.
    if (field.size == 0) return CUBLAS_STATUS_INVALID_VALUE;
    // In a size query buf is not looked at and may be null. For TRANSA, a call with sizeInBytes 0
    // writes 4 to sizeWritten and succeeds.
    if (sizeInBytes == 0) {
        if (sizeWritten == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
        *sizeWritten = field.size;
        return CUBLAS_STATUS_SUCCESS;
    }
    // A buffer that is too large is refused as well: 8 bytes offered for a 4-byte attribute gives
    // INVALID_VALUE and copies nothing.
    if (buf == nullptr || sizeInBytes != field.size) return CUBLAS_STATUS_INVALID_VALUE;
    std::memcpy(buf, static_cast<const char *>(object) + field.offset, field.size);
    // Unlike in the size query, sizeWritten is optional here.
    if (sizeWritten != nullptr) *sizeWritten = field.size;
    return CUBLAS_STATUS_SUCCESS;
}

void initMatmulDesc(LtMatmulDesc &desc, cublasComputeType_t computeType, cudaDataType_t scaleType) {
    // The allocator may hand out the address of a destroyed descriptor again. Unless the address
    // leaves the set, ltMatmulDesc would refuse the new descriptor.
    setDestroyed(&desc, false);
    // Clears every pointer, stride and scale mode, and also created, so callers must set created
    // after this function and not before. Only the state is cleared, which may be smaller than the
    // opaque struct.
    std::memset(&desc, 0, sizeof(desc));
    desc.magic = kLtMatmulDescMagic;
    desc.computeType = computeType;
    desc.scaleType = scaleType;
    desc.pointerMode = CUBLASLT_POINTER_MODE_HOST;
    desc.transA = desc.transB = desc.transC = CUBLAS_OP_N;
    desc.fillMode = CUBLAS_FILL_MODE_FULL;
    desc.epilogue = CUBLASLT_EPILOGUE_DEFAULT;
    // Needs a value of its own, because the 0 left by memset is CUDA_R_32F and would look like a
    // type the caller had chosen.
    desc.auxDataType = -1;
    desc.biasDataType = -1;
}

// Stride and plane offset stay 0 from the memset. The created flag does too, until the caller sets
// it.
void initLayout(LtLayout &layout, cudaDataType type, uint64_t rows, uint64_t cols, int64_t ld) {
    setDestroyed(&layout, false);
    std::memset(&layout, 0, sizeof(layout));
    layout.magic = kLtLayoutMagic;
    layout.type = type;
    layout.order = CUBLASLT_ORDER_COL;
    // One batch is the smallest count layoutValueAllowed accepts; the 0 from memset would break
    // that rule.
    layout.batchCount = 1;
    layout.batchMode = CUBLASLT_BATCH_MODE_STRIDED;
    layout.rows = rows;
    layout.cols = cols;
    layout.ld = ld;
}

void initPreference(LtPreference &preference) {
    setDestroyed(&preference, false);
    // Leaves the workspace limit and the waves count at 0 until the caller sets them.
    std::memset(&preference, 0, sizeof(preference));
    preference.magic = kLtPreferenceMagic;
    preference.searchMode = CUBLASLT_SEARCH_BEST_FIT;
    preference.reductionSchemeMask = CUBLASLT_REDUCTION_SCHEME_MASK;
    for (uint32_t &alignment : preference.minAlignment) alignment = 256;
    // All 64 bits are set, so the mask starts out leaving nothing out.
    preference.implMask = ~0ull;
}

/// Frees a descriptor made by Create; one initialised on caller memory is the caller's to free.
template <typename Opaque, typename State>
cublasStatus_t destroyState(State *state) {
    // Refused before anything is changed, so a descriptor on caller memory stays live and usable
    // after a mistaken Destroy.
    if (state->created == 0) return CUBLAS_STATUS_INVALID_VALUE;
    state->magic = 0;
    // Must come before delete. Once the memory is released, another thread's Create may receive
    // the same address and take it out of the set; recording it afterwards would mark that new
    // descriptor as destroyed.
    setDestroyed(state, true);
    // Create allocated the opaque type, so the delete must go through that type and not through
    // the state struct laid over it.
    delete reinterpret_cast<Opaque *>(state);
    return CUBLAS_STATUS_SUCCESS;
}

}  // namespace

// The handle is written only when the descriptor is complete, so on failure the caller's variable
// keeps its old value.
cublasStatus_t cublasLtMatmulDescCreate(cublasLtMatmulDesc_t *matmulDesc, cublasComputeType_t computeType,
                                        cudaDataType_t scaleType) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    if (matmulDesc == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    // With nothrow, running out of memory comes back as a null pointer and becomes a status,
    // instead of an exception crossing the C interface.
    auto *opaque = new (std::nothrow) cublasLtMatmulDescOpaque_t;
    if (opaque == nullptr) return CUBLAS_STATUS_ALLOC_FAILED;
    initMatmulDesc(*reinterpret_cast<LtMatmulDesc *>(opaque), computeType, scaleType);
    // Has to follow initMatmulDesc, whose memset resets the flag. Without it, Destroy would refuse
    // the descriptor and its memory would never be freed.
    reinterpret_cast<LtMatmulDesc *>(opaque)->created = 1;
    *matmulDesc = opaque;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulDescInit_internal(cublasLtMatmulDesc_t matmulDesc, size_t size,
                                               cublasComputeType_t computeType, cudaDataType_t scaleType) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    // The size is the caller's idea of the opaque struct. A smaller one is refused, while a larger
    // one is accepted because the state still fits.
    if (matmulDesc == nullptr || size < sizeof(cublasLtMatmulDescOpaque_t)) return CUBLAS_STATUS_INVALID_VALUE;
    // Re-initialising a created descriptor keeps it the library's to free.
    const bool created = ltMatmulDesc(matmulDesc) != nullptr && ltMatmulDesc(matmulDesc)->created != 0;
    // Wipes the old flag and takes the address out of the destroyed set, so created has to be
    // worked out before this call. On memory without a live descriptor the lookup gives null and
    // created is false.
    initMatmulDesc(*reinterpret_cast<LtMatmulDesc *>(matmulDesc), computeType, scaleType);
    reinterpret_cast<LtMatmulDesc *>(matmulDesc)->created = created ? 1 : 0;
    return CUBLAS_STATUS_SUCCESS;
}

// A second Destroy of the same handle finds its address in the set, gets null from the lookup and
// returns INVALID_VALUE without touching the freed memory.
cublasStatus_t cublasLtMatmulDescDestroy(cublasLtMatmulDesc_t matmulDesc) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    LtMatmulDesc *desc = ltMatmulDesc(matmulDesc);
    if (desc == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    return destroyState<cublasLtMatmulDescOpaque_t>(desc);
}

cublasStatus_t cublasLtMatmulDescSetAttribute(cublasLtMatmulDesc_t matmulDesc, cublasLtMatmulDescAttributes_t attr,
                                              const void *buf, size_t sizeInBytes) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    LtMatmulDesc *desc = ltMatmulDesc(matmulDesc);
    if (desc == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    const Field field = matmulDescField(attr);
    // Must run before the value check, which reads 4 bytes from buf without looking at the pointer
    // or the size.
    if (field.size == 0 || buf == nullptr || sizeInBytes != field.size) return CUBLAS_STATUS_INVALID_VALUE;
    if (!matmulDescValueAllowed(attr, buf)) return CUBLAS_STATUS_INVALID_VALUE;
    return setField(desc, field, buf, sizeInBytes);
}

cublasStatus_t cublasLtMatmulDescGetAttribute(cublasLtMatmulDesc_t matmulDesc, cublasLtMatmulDescAttributes_t attr,
                                              void *buf, size_t sizeInBytes, size_t *sizeWritten) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    const LtMatmulDesc *desc = ltMatmulDesc(matmulDesc);
    if (desc == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    // An unknown attribute needs no test here: its Field has size 0 and getField refuses it.
    return getField(desc, matmulDescField(attr), buf, sizeInBytes, sizeWritten);
}

// Follows the same steps as cublasLtMatmulDescCreate. The dimensions are stored unchecked, so a
// rows value of 0 still yields a layout.
cublasStatus_t cublasLtMatrixLayoutCreate(cublasLtMatrixLayout_t *matLayout, cudaDataType type, uint64_t rows,
                                          uint64_t cols, int64_t ld) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    if (matLayout == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    auto *opaque = new (std::nothrow) cublasLtMatrixLayoutOpaque_t;
    if (opaque == nullptr) return CUBLAS_STATUS_ALLOC_FAILED;
    initLayout(*reinterpret_cast<LtLayout *>(opaque), type, rows, cols, ld);
    // Set after initLayout, which zeroes it; Destroy frees only layouts that carry this flag.
    reinterpret_cast<LtLayout *>(opaque)->created = 1;
    *matLayout = opaque;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatrixLayoutInit_internal(cublasLtMatrixLayout_t matLayout, size_t size, cudaDataType type,
                                                 uint64_t rows, uint64_t cols, int64_t ld) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    if (matLayout == nullptr || size < sizeof(cublasLtMatrixLayoutOpaque_t)) return CUBLAS_STATUS_INVALID_VALUE;
    // Re-initialising a created descriptor keeps it the library's to free.
    const bool created = ltLayout(matLayout) != nullptr && ltLayout(matLayout)->created != 0;
    // As with matmul descriptors, created is read beforehand because this call erases it.
    initLayout(*reinterpret_cast<LtLayout *>(matLayout), type, rows, cols, ld);
    reinterpret_cast<LtLayout *>(matLayout)->created = created ? 1 : 0;
    return CUBLAS_STATUS_SUCCESS;
}

// The const applies to the handle itself and not to the layout behind it, which is why the layout
// can still be changed and freed.
cublasStatus_t cublasLtMatrixLayoutDestroy(const cublasLtMatrixLayout_t matLayout) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    LtLayout *layout = ltLayout(matLayout);
    if (layout == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    return destroyState<cublasLtMatrixLayoutOpaque_t>(layout);
}

cublasStatus_t cublasLtMatrixLayoutSetAttribute(cublasLtMatrixLayout_t matLayout,
                                                cublasLtMatrixLayoutAttribute_t attr, const void *buf,
                                                size_t sizeInBytes) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    LtLayout *layout = ltLayout(matLayout);
    if (layout == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    const Field field = layoutField(attr);
    // Keeps layoutValueAllowed from reading a null or too short buffer.
    if (field.size == 0 || buf == nullptr || sizeInBytes != field.size) return CUBLAS_STATUS_INVALID_VALUE;
    if (!layoutValueAllowed(attr, buf)) return CUBLAS_STATUS_INVALID_VALUE;
    return setField(layout, field, buf, sizeInBytes);
}

cublasStatus_t cublasLtMatrixLayoutGetAttribute(cublasLtMatrixLayout_t matLayout,
                                                cublasLtMatrixLayoutAttribute_t attr, void *buf, size_t sizeInBytes,
                                                size_t *sizeWritten) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    const LtLayout *layout = ltLayout(matLayout);
    if (layout == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    // Size queries and exact-size reads are told apart in getField, so the layout and the
    // attribute's place are all that is needed here.
    return getField(layout, layoutField(attr), buf, sizeInBytes, sizeWritten);
}

cublasStatus_t cublasLtMatmulPreferenceCreate(cublasLtMatmulPreference_t *pref) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    if (pref == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    auto *opaque = new (std::nothrow) cublasLtMatmulPreferenceOpaque_t;
    if (opaque == nullptr) return CUBLAS_STATUS_ALLOC_FAILED;
    initPreference(*reinterpret_cast<LtPreference *>(opaque));
    // Set after initPreference, whose memset clears it.
    reinterpret_cast<LtPreference *>(opaque)->created = 1;
    *pref = opaque;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulPreferenceInit_internal(cublasLtMatmulPreference_t pref, size_t size) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    if (pref == nullptr || size < sizeof(cublasLtMatmulPreferenceOpaque_t)) return CUBLAS_STATUS_INVALID_VALUE;
    // Re-initialising a created descriptor keeps it the library's to free.
    const bool created = ltPreference(pref) != nullptr && ltPreference(pref)->created != 0;
    // Resets every preference to its default; of the old state only the created flag is carried
    // over.
    initPreference(*reinterpret_cast<LtPreference *>(pref));
    reinterpret_cast<LtPreference *>(pref)->created = created ? 1 : 0;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulPreferenceDestroy(cublasLtMatmulPreference_t pref) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    LtPreference *preference = ltPreference(pref);
    if (preference == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    // The opaque type is named because it cannot be deduced from the argument, and destroyState
    // needs it for the delete.
    return destroyState<cublasLtMatmulPreferenceOpaque_t>(preference);
}

cublasStatus_t cublasLtMatmulPreferenceSetAttribute(cublasLtMatmulPreference_t pref,
                                                    cublasLtMatmulPreferenceAttributes_t attr, const void *buf,
                                                    size_t sizeInBytes) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    LtPreference *preference = ltPreference(pref);
    if (preference == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    // The search mode is the only preference whose value is checked. The pointer and size tests
    // protect readInt32; input that fails them skips this branch and is refused by setField.
    if (attr == CUBLASLT_MATMUL_PREF_SEARCH_MODE && buf != nullptr && sizeInBytes == 4 &&
        readInt32(buf) > CUBLASLT_SEARCH_LIMITED_BY_ALGO_ID)
        return CUBLAS_STATUS_INVALID_VALUE;
    return setField(preference, preferenceField(attr), buf, sizeInBytes);
}

cublasStatus_t cublasLtMatmulPreferenceGetAttribute(cublasLtMatmulPreference_t pref,
                                                    cublasLtMatmulPreferenceAttributes_t attr, void *buf,
                                                    size_t sizeInBytes, size_t *sizeWritten) {
    VEXA_LIBRARY_ENTRY_POINT(cublasStatus_t, CUBLAS_STATUS_NOT_INITIALIZED);
    const LtPreference *preference = ltPreference(pref);
    if (preference == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    return getField(preference, preferenceField(attr), buf, sizeInBytes, sizeWritten);
}
