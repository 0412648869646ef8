// Three emulated GPUs whose bus ids are out of order (GPU 0 has bus id 3, GPU 1 has 1, GPU 2 has 2).
// The emulation reads its settings on first use, so they are set before anything touches CUDA.
#include "Utilities/Common/Event.h"
#include "Utilities/Common/Stream.h"

#include <gtest/gtest.h>

#include <cstdlib>

uint64_t firstStreamIdOfTheProcess = 0;
uint64_t firstEventIdOfTheProcess = 0;

int main(int argc, char **argv) {
    setenv("VEXA_EMULATED_GPU_COUNT", "3", 1);
    setenv("VEXA_EMULATED_GPU_PCI_BUS_IDS", "3,1,2", 1);
    setenv("VEXA_EMULATED_GPU_PEER_ACCESS", "1", 1);
    testing::InitGoogleTest(&argc, argv);
    // Ids count from 1 in every process; record the first ones before any test creates more.
    firstStreamIdOfTheProcess = VexaImplementation::Stream(0).getId();
    firstEventIdOfTheProcess = VexaImplementation::Event(0, false, false).getId();
    return RUN_ALL_TESTS();
}
