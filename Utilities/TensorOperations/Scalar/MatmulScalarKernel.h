// One-element fp32 device scalars written in stream order: a device value times a host factor, or a
// host value. The matmul stage resolves runtime GEMM scales with them, and stamped plans capture
// the write as the kernel node that carries a runtime scalar.
#pragma once

#include <cuda_runtime_api.h>

namespace VexaImplementation {

/// Enqueues one one-thread kernel on `stream` that stores *input * factor (fp32, round to nearest)
/// in *output when it runs; input and output may be the same address. The caller has the stream's
/// GPU active. Throws std::runtime_error for a null pointer before enqueuing anything, and the CUDA
/// failure text when the launch fails.
void launchScaleFp32DeviceScalar(const float *input, float *output, float factor, CUstream_st *stream);

/// Enqueues one one-thread kernel on `stream` that stores `value` in *output, bit for bit. A
/// capture of one call yields exactly one kernel node, whose arguments are (output, value). The
/// caller has the stream's GPU active. Throws as launchScaleFp32DeviceScalar does.
void launchWriteFp32DeviceScalar(float *output, float value, CUstream_st *stream);

}  // namespace VexaImplementation
