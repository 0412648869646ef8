// Kept for the files that still include it by this name: the network is DeepLearning/Api/Network/Network.h.
#pragma once

#include "DeepLearning/Api/Network/Network.h"
