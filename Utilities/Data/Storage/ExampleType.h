// The split an example belongs to.
#pragma once

#include <cstdint>

/// Selects the train, validate or test set of a record shard, a session or training data.
enum class ExampleType : uint32_t { TRAIN = 3, VALIDATE = 4, TEST = 5 };
