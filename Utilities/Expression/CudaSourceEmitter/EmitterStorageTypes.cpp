// Type names, sizes, literals, lane access and the prelude of generated fused kernels.
#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

// See Note [Emitter spelling table]. Empty texts and a zero size mean "no such form".
struct TypeSpelling {
    // The lookup key. Spellings are not unique, since BOOLEAN and UINT8 are both "unsigned char",
    // so a row cannot be found from its text.
    DataType dtype;
    const char *scalar;
    // Size of one scalar in bytes; the flat emitter multiplies it by the packet width to see
    // whether a single access can move the packet.
    uint32_t bytes;
    // The type holding two scalars. FP32 has one although it has no pack type, so the two columns
    // must be checked separately.
    const char *vector2;
    // The type that fills one 32-bit word: two scalars for the 2-byte floats, four for the fp8
    // formats.
    const char *pack;
};

// A new storage type needs a row here, or the size and text lookups below throw for it. Columns
// without a form take an empty string, not a null pointer, because requireText reads the first
// character.
constexpr TypeSpelling kTypeSpellings[] = {
    {DataType::FP16, "half", 2, "half2", "half2"},
    {DataType::FP32, "float", 4, "float2", ""},
    {DataType::INT8, "signed char", 1, "", ""},
    {DataType::INT16, "short", 2, "", ""},
    {DataType::INT32, "int", 4, "", ""},
    {DataType::INT64, "long long", 8, "", ""},
    {DataType::UINT8, "unsigned char", 1, "", ""},
    {DataType::UINT16, "unsigned short", 2, "", ""},
    {DataType::UINT32, "unsigned int", 4, "", ""},
    {DataType::UINT64, "unsigned long long", 8, "", ""},
    {DataType::BOOLEAN, "unsigned char", 1, "", ""},
    {DataType::FP8_E4M3, "__nv_fp8_e4m3", 1, "__nv_fp8x2_e4m3", "__nv_fp8x4_e4m3"},
    {DataType::FP8_E5M2, "__nv_fp8_e5m2", 1, "__nv_fp8x2_e5m2", "__nv_fp8x4_e5m2"},
    {DataType::BF16, "__nv_bfloat16", 2, "__nv_bfloat162", "__nv_bfloat162"},
};

// A linear search over a short table; the null result is left to the callers, which turn it into
// an error carrying their own message.
const TypeSpelling *findSpelling(DataType dtype) {
    for (const TypeSpelling &entry : kTypeSpellings) {
        if (entry.dtype == dtype)
            return &entry;
    }
    return nullptr;
}

// Being noreturn lets the callers use the entry right after their check, without a return on the
// failing path.
[[noreturn]] void throwUnsupported(const char *message, DataType dtype) {
    throw std::runtime_error(message + TensorDescriptor::getElementTypeName(dtype));
}

// The pointer to member selects the column, so one function serves the scalar, two-lane and pack
// lookups. FP32 with the pack column finds its row but an empty text, and throws just as a missing
// type does.
std::string requireText(DataType dtype, const char *TypeSpelling::*field, const char *message) {
    const TypeSpelling *entry = findSpelling(dtype);
    if (entry == nullptr || *(entry->*field) == '\0')
        throwUnsupported(message, dtype);
    return entry->*field;
}

uint32_t requireBytes(DataType dtype, const char *message) {
    const TypeSpelling *entry = findSpelling(dtype);
    // A missing row is the one failure here, as the rows of the table all carry a nonzero size.
    if (entry == nullptr)
        throwUnsupported(message, dtype);
    return entry->bytes;
}

// Conversions into the two fp8 formats: e4m3 saturates to its largest finite value, e5m2 overflows
// to infinity.
void emitFp8Conversions(std::ostream &out, const char *format, const char *suffix, const char *saturation) {
    // Writes a scalar and a two-lane converter whose names join format and suffix, such as
    // vexa_to_fp8_e4m3_satfinite and vexa_to_fp8x2_e4m3_satfinite. The second character of the
    // format, '4' or '5', selects the E4M3 or E5M2 constant, so other format names would not work.
    out << "\n"
        << "__device__ __forceinline__ __nv_fp8_" << format << " vexa_to_fp8_" << format << "_" << suffix
        << "(float value) {\n"
        << "    __nv_fp8_" << format << " result;\n"
        << "    result.__x = __nv_cvt_float_to_fp8(value, " << saturation << ", __NV_" << (format[1] == '4' ? "E4M3" : "E5M2")
        << ");\n"
        << "    return result;\n"
        << "}\n"
        << "__device__ __forceinline__ __nv_fp8x2_" << format << " vexa_to_fp8x2_" << format << "_" << suffix
        << "(float2 value) {\n"
        << "    __nv_fp8x2_" << format << " result;\n"
        << "    result.__x = __nv_cvt_float2_to_fp8x2(value, " << saturation << ", __NV_"
        << (format[1] == '4' ? "E4M3" : "E5M2") << ");\n"
        << "    return result;\n"
        << "}\n\n";
}

// Digamma by reflection below zero, recurrence up to 8 and the asymptotic series.
constexpr const char *kDigammaFunction =
    "__device__ __forceinline__ float vexa_digammaf(float x) {\n"
    "    const float pi = 3.14159265358979323846264338327950288f;\n"
    "    if (isnan(x)) return x;\n"
    "    if (isinf(x)) return x > 0.0f ? x : nanf(\"\");\n"
    "    float result = 0.0f;\n"
    "    if (x <= 0.0f) {\n"
    "        if (x == floorf(x)) return nanf(\"\");\n"
    "        result -= pi / tanf(pi * x);\n"
    "        x = 1.0f - x;\n"
    "    }\n"
    "    while (x < 8.0f) {\n"
    "        result -= 1.0f / x;\n"
    "        x += 1.0f;\n"
    "    }\n"
    "    const float inv = 1.0f / x;\n"
    "    const float inv2 = inv * inv;\n"
    "    const float inv4 = inv2 * inv2;\n"
    "    const float inv6 = inv4 * inv2;\n"
    "    const float inv8 = inv4 * inv4;\n"
    "    const float inv10 = inv8 * inv2;\n"
    "    result += logf(x) - 0.5f * inv;\n"
    "    result -= inv2 / 12.0f;\n"
    "    result += inv4 / 120.0f;\n"
    "    result -= inv6 / 252.0f;\n"
    "    result += inv8 / 240.0f;\n"
    "    result -= inv10 / 132.0f;\n"
    "    return result;\n"
    "}\n\n";

}  // namespace

std::string scalarStorageType(DataType dtype) {
    return requireText(dtype, &TypeSpelling::scalar, "Unsupported scalar storage dtype in fused stage emitter: ");
}

uint32_t dataTypeStorageBytes(DataType dtype) {
    // Gives the same sizes as scalarStorageTypeSizeBytes; the two differ in the error message
    // alone.
    return requireBytes(dtype, "Unsupported dtype in dataTypeStorageBytes: ");
}

uint32_t scalarStorageTypeSizeBytes(DataType dtype) {
    return requireBytes(dtype, "Unsupported scalar storage dtype size in transpose emitter: ");
}

std::string transposeVector2StorageType(DataType dtype) {
    return requireText(dtype, &TypeSpelling::vector2, "Unsupported transpose vector2 dtype: ");
}

std::string transposePackType(DataType dtype) {
    return requireText(dtype, &TypeSpelling::pack, "Unsupported transpose pack dtype: ");
}

std::string float4LaneComponent(uint32_t lane) {
    static const char *const kComponents[] = {"x", "y", "z", "w"};
    // The check has to precede the array access, and emitChunkLaneReadExpr relies on the throw for
    // lanes past 3.
    if (lane > 3)
        throw std::runtime_error("float4 lane out of range.");
    return kComponents[lane];
}

// Builds a brace initializer with a separator before each value but the first; an empty list gives
// "{}".
std::string emitFloatArrayLiteral(const std::vector<double> &values) {
    std::string text = "{";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += emitScalarFpLiteral(values[i]);
    }
    return text + "}";
}

std::string emitChunkLaneReadExpr(const std::string &chunkName, const std::string &chunkType, DataType elementType,
                                  const std::string &laneText, const std::string &elementPointer) {
    // A float4 of FP32 is read by member name even when an element pointer is given. The lane text
    // must then start with a number, because std::stoul throws on anything else; the other two
    // forms accept an index expression.
    if (chunkType == "float4" && elementType == DataType::FP32) {
        const unsigned long lane = std::stoul(laneText);
        // Lanes past 3 become 4 before the narrowing cast. Otherwise 4294967296 would wrap to 0
        // and read lane x instead of throwing.
        return chunkName + "." + float4LaneComponent(lane > 3 ? 4u : static_cast<uint32_t>(lane));
    }
    if (!elementPointer.empty())
        return elementPointer + "[" + laneText + "]";
    // Without a pointer the chunk variable is viewed as an array of its elements: lane 3 of a
    // chunk c holding FP16 becomes reinterpret_cast<const half*>(&c)[3].
    return "reinterpret_cast<const " + scalarStorageType(elementType) + "*>(&" + chunkName + ")[" + laneText + "]";
}

// Chooses among the same three forms as the read, in the same order, so that a lane is written
// where it will be read. The float4 form alone checks the lane; for the others the caller must
// keep it inside the chunk.
std::string emitChunkLaneWriteStmt(const std::string &chunkName, const std::string &chunkType, DataType elementType,
                                   uint32_t lane, const std::string &value, const std::string &indent,
                                   const std::string &elementPointer) {
    if (chunkType == "float4" && elementType == DataType::FP32)
        return indent + chunkName + "." + float4LaneComponent(lane) + " = " + value + ";\n";
    if (!elementPointer.empty())
        return indent + elementPointer + "[" + std::to_string(lane) + "] = " + value + ";\n";
    return indent + "reinterpret_cast<" + scalarStorageType(elementType) + "*>(&" + chunkName + ")[" +
           std::to_string(lane) + "] = " + value + ";\n";
}

std::string emitFp8PackLaneMemberExpr(const std::string &packText, uint32_t lane, DataType fp8Type) {
    // Other types are refused because the emitted text sets the __x member of an fp8 value.
    if (fp8Type != DataType::FP8_E4M3 && fp8Type != DataType::FP8_E5M2)
        throwUnsupported("Unsupported fp8 pack lane dtype: ", fp8Type);
    if (lane > 3)
        throw std::runtime_error("Unsupported fp8 pack lane: " + std::to_string(lane));
    const std::string type = scalarStorageType(fp8Type);
    // The emitted lambda copies the raw byte into __x, so the bits stay as they are; a numeric
    // conversion would encode the byte's value instead. Lane 2 of pack p reads (p).z, and the
    // parentheses let the pack text be a whole expression.
    return "([](unsigned char raw) { " + type + " v; v.__x = static_cast<__nv_fp8_storage_t>(raw); return v; })((" +
           packText + ")." + float4LaneComponent(lane) + ")";
}

// The text uses TILE_DIM without defining it, so the generated source must do so earlier. The
// column count is text and may be an expression.
void emitSharedTransposeTileDeclaration(std::ostream &out, const std::string &columns) {
    out << "  // Shared-memory transpose tiles are always 32-bit bank words. The +1 column\n"
        << "  // padding is therefore really +1 4-byte bank slot, not +1 scalar element.\n"
        << "  // Narrow scalar values occupy/pack into these words so transposed shared-memory\n"
        << "  // reads/writes keep the same bank-friendly layout as the classic 32x33 tile.\n"
        << "  __shared__ unsigned int tile[TILE_DIM][" << columns << "];\n";
}

void emitRequiredHeaders(std::ostream &out, const PhysicalExpression &expr) {
    bool fp16 = false, bf16 = false, e4m3 = false, e5m2 = false, digamma = false;
    for (const ExprNode &node : expr.nodes) {
        // The three types of a node are looked at separately, as a type may occur as input, output
        // or compute type alone. The scan covers the whole expression, including nodes that no
        // output needs.
        for (const std::optional<DataType> &dtype : {node.input_tensor_dtype, node.output_dtype, node.compute_dtype}) {
            if (!dtype.has_value())
                continue;
            fp16 = fp16 || *dtype == DataType::FP16;
            bf16 = bf16 || *dtype == DataType::BF16;
            e4m3 = e4m3 || *dtype == DataType::FP8_E4M3;
            e5m2 = e5m2 || *dtype == DataType::FP8_E5M2;
        }
        digamma = digamma || node.op == ExprOp::DIGAMMA;
    }
    // An fp8 stage gets the fp16 header even when no node is FP16.
    if (fp16 || e4m3 || e5m2)
        out << "#include <cuda_fp16.h>\n";
    if (bf16)
        out << "#include <cuda_bf16.h>\n";
    // The converters use the fp8 types, so they follow the include. A stage with both formats gets
    // both pairs, whose names do not clash.
    if (e4m3 || e5m2) {
        out << "#include <cuda_fp8.h>\n";
        if (e4m3)
            emitFp8Conversions(out, "e4m3", "satfinite", "__NV_SATFINITE");
        if (e5m2)
            emitFp8Conversions(out, "e5m2", "nosat", "__NV_NOSAT");
    }
    // Written once however many DIGAMMA nodes there are, and ahead of the kernel that calls it,
    // since emitScalarFlat writes this prelude first.
    if (digamma)
        out << kDigammaFunction;
}

}  // namespace VexaImplementation
