// The shared vocabulary of generated fused kernels: CUDA type names and sizes of each element type
// in scalar, two-lane and four-byte packed form, literals, chunk and fp8 lane access, the shared
// transpose tile and the source prelude. See Note [Emitter spelling table].
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/PhysicalExpression.h"
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace VexaImplementation {

// Note [Emitter spelling table]
// Every CUDA type name the emitter writes for an element type comes from one table in
// EmitterStorageTypes.cpp (scalar storage type, its size, the two-lane type and the four-byte pack
// type); literals come from emitScalarFpLiteral and emitUnsignedLiteral. Operation spellings are in
// ScalarOperationSpelling and Vector2OperationSpelling. A type or operation without an entry throws
// std::runtime_error naming the function and the type, so no source is produced for it. fp64 and
// tf32 have no entry: fused stages never store them.

/// "half", "float", "signed char", ..., "__nv_bfloat16"; bool is "unsigned char".
std::string scalarStorageType(DataType dtype);
/// The bytes of one stored element (bool and uint8 are one byte).
uint32_t dataTypeStorageBytes(DataType dtype);
/// The same sizes, with the transpose writers' message.
uint32_t scalarStorageTypeSizeBytes(DataType dtype);
/// "half2", "float2", "__nv_fp8x2_e4m3", "__nv_fp8x2_e5m2" or "__nv_bfloat162".
std::string transposeVector2StorageType(DataType dtype);
/// The four-byte group filling one 32-bit bank word: "half2", "__nv_bfloat162", "__nv_fp8x4_e4m3",
/// "__nv_fp8x4_e5m2" (fp32 has none).
std::string transposePackType(DataType dtype);
/// "x", "y", "z", "w" for lanes 0 to 3.
std::string float4LaneComponent(uint32_t lane);

/// "{" the single-precision literals joined by ", " "}"; "{}" when empty.
std::string emitFloatArrayLiteral(const std::vector<double> &values);

/// One lane of a wide load chunk: a float4 component, an element pointer read, or a reinterpreted
/// read of the chunk. Throws std::invalid_argument/std::out_of_range ("stoul") for a float4 lane text
/// that is not a number.
std::string emitChunkLaneReadExpr(const std::string &chunkName, const std::string &chunkType, DataType elementType,
                                  const std::string &laneText, const std::string &elementPointer);
/// The statement writing one lane of a wide store chunk.
std::string emitChunkLaneWriteStmt(const std::string &chunkName, const std::string &chunkType, DataType elementType,
                                   uint32_t lane, const std::string &value, const std::string &indent,
                                   const std::string &elementPointer);
/// The fp8 value in lane `lane` (0..3) of a four-lane fp8 pack, rebuilt from its raw byte.
std::string emitFp8PackLaneMemberExpr(const std::string &packText, uint32_t lane, DataType fp8Type);

/// Writes the tiled transpose's shared tile of 32-bit words, TILE_DIM rows by `columns` words.
void emitSharedTransposeTileDeclaration(std::ostream &out, const std::string &columns);

/// Writes the includes and device helpers the element types and operations of `expr` need: the
/// fp16, bf16 and fp8 headers, the fp8 conversions (e4m3 saturating, e5m2 not) and vexa_digammaf.
void emitRequiredHeaders(std::ostream &out, const PhysicalExpression &expr);

}  // namespace VexaImplementation
