// The networks the loader harnesses are seeded with, built by the project's own builders.
#pragma once

#include "DeepLearning/Api/Network/Network.h"

namespace VexaFuzz {

/// x [6] -> FullyConnected(3) -> BatchNormalization -> categorical cross-entropy against one-hot
/// labels [3], "loss" out, trained by Adam. Small enough for its trained archive to be a seed.
void defineDenseNetwork(Vexa::Network &network);

/// The dense network's layers without batch normalisation, an attention layer over q [8, 64], a
/// max pooling of p [1, 4, 4] by 2 x 2 and SGD: a definition whose document holds many integers.
void defineMixedNetwork(Vexa::Network &network);

}  // namespace VexaFuzz
