// The preamble of the graph module's CUDA entry points: the runtime's own (call counting, failure
// injection, refusal inside host functions).
#pragma once

#include "Runtime/EntryPoint.h"
#include "Runtime/ErrorState.h"

#define VEXA_GRAPH_ENTRY_POINT() VEXA_CUDA_ENTRY_POINT()
