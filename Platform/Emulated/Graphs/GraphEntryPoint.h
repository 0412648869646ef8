// The preamble of the graph module's CUDA entry points.
#pragma once

#include "Runtime/ErrorState.h"

/// First statement of a graph entry point; results go out through VexaEmulation::recordError so
/// that cudaGetLastError sees them.
#define VEXA_GRAPH_ENTRY_POINT() \
    do {                         \
    } while (false)
