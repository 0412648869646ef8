// Launchers and workspace queries of the value reductions over a direct geometry (Full,
// FixedSegment, TiledFixedSegment), one entry unit per operation (CubReduction<Operation>.cu), and
// the stage dispatch that picks an operation's entry from a stage's semantics. Each launcher folds
// every output's group in fp32: transform, combine, finish, times the scale, stored in the output's
// type. They enqueue on `stream` only and
// allocate nothing; the caller has the stream's GPU active. Each query returns at least 1 byte,
// from the same plan the launch uses.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"
#include "Utilities/TensorOperations/Cub/CubReductionStageSemantics.h"

#include <cstdint>

namespace VexaImplementation {

class Stream;
class Tensor;

namespace CubReductionInternal {

// Queries: the input and output addresses may be null (a query made before any tensor exists).
uint64_t querySumReductionBytes(DataType inputType, const void *input, uint64_t inputElements, DataType outputType,
                                const void *output, const CubReductionGeometry &geometry, float scale,
                                const Stream &stream);
uint64_t querySumDivideReductionBytes(DataType inputType, const void *input, uint64_t inputElements,
                                      DataType outputType, const void *output, const CubReductionGeometry &geometry,
                                      uint64_t divisor, float scale, const Stream &stream);
uint64_t queryMeanReductionBytes(DataType inputType, const void *input, uint64_t inputElements, DataType outputType,
                                 const void *output, const CubReductionGeometry &geometry, float scale,
                                 const Stream &stream);
uint64_t querySumSqrtReductionBytes(DataType inputType, const void *input, uint64_t inputElements, DataType outputType,
                                    const void *output, const CubReductionGeometry &geometry, float scale,
                                    const Stream &stream);
uint64_t queryL1NormReductionBytes(DataType inputType, const void *input, uint64_t inputElements, DataType outputType,
                                   const void *output, const CubReductionGeometry &geometry, float scale,
                                   const Stream &stream);
uint64_t querySumSquaresReductionBytes(DataType inputType, const void *input, uint64_t inputElements,
                                       DataType outputType, const void *output, const CubReductionGeometry &geometry,
                                       float scale, const Stream &stream);
uint64_t queryL2NormReductionBytes(DataType inputType, const void *input, uint64_t inputElements, DataType outputType,
                                   const void *output, const CubReductionGeometry &geometry, float scale,
                                   const Stream &stream);
uint64_t queryMinReductionBytes(DataType inputType, const void *input, uint64_t inputElements, DataType outputType,
                                const void *output, const CubReductionGeometry &geometry, float scale,
                                const Stream &stream);
uint64_t queryMaxReductionBytes(DataType inputType, const void *input, uint64_t inputElements, DataType outputType,
                                const void *output, const CubReductionGeometry &geometry, float scale,
                                const Stream &stream);
uint64_t queryProductReductionBytes(DataType inputType, const void *input, uint64_t inputElements,
                                    DataType outputType, const void *output, const CubReductionGeometry &geometry,
                                    float scale, const Stream &stream);
/// The query the semantics select; std::logic_error for a combination no launcher computes.
uint64_t queryReductionBytes(const CubReductionStageSemantics &semantics, DataType inputType, const void *input,
                             uint64_t inputElements, DataType outputType, const void *output,
                             const CubReductionGeometry &geometry, float scale, const Stream &stream);

// Launchers: the workspace must hold the bytes the matching query returned. Each refuses an input
// type other than fp16, fp32, fp8 e4m3, fp8 e5m2 and bf16 before anything is enqueued.
void launchSumReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor &output,
                        const CubReductionGeometry &geometry, float scale, const Stream &stream);
void launchSumSqrtReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor &output,
                            const CubReductionGeometry &geometry, float scale, const Stream &stream);
void launchSumDivideReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input,
                              const Tensor &output, const CubReductionGeometry &geometry, uint64_t divisor,
                              float scale, const Stream &stream);
/// The sum divided by the geometry's reduction size (0 for an empty reduction).
void launchMeanReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor &output,
                         const CubReductionGeometry &geometry, float scale, const Stream &stream);
void launchL1NormReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor &output,
                           const CubReductionGeometry &geometry, float scale, const Stream &stream);
void launchSumSquaresReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor &output,
                               const CubReductionGeometry &geometry, float scale, const Stream &stream);
void launchL2NormReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor &output,
                           const CubReductionGeometry &geometry, float scale, const Stream &stream);
void launchMinReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor &output,
                        const CubReductionGeometry &geometry, float scale, const Stream &stream);
void launchMaxReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor &output,
                        const CubReductionGeometry &geometry, float scale, const Stream &stream);
void launchProductReduction(const Tensor &workspace, uint64_t workspaceBytes, const Tensor &input, const Tensor &output,
                            const CubReductionGeometry &geometry, float scale, const Stream &stream);
/// The launcher the semantics select; std::logic_error for a combination no launcher computes.
void launchReduction(const CubReductionStageSemantics &semantics, const Tensor &workspace, uint64_t workspaceBytes,
                     const Tensor &input, const Tensor &output, const CubReductionGeometry &geometry, float scale,
                     const Stream &stream);

}  // namespace CubReductionInternal

}  // namespace VexaImplementation
