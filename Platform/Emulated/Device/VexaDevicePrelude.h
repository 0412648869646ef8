// Device prelude of the emulated platform: included first by every .cu file compiled with the host
// compiler. It gives CUDA C++ its device built-ins on the CPU.
#pragma once

#include <cuda_runtime.h>
