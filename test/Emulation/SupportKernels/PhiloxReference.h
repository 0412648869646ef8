// The toolkit's own Philox4x32-10 generator, as the reference of the dropout mask.
#pragma once

#include "Utilities/Common/Stream.h"

#include <vector_types.h>

#include <cstdint>
#include <vector>

/// The four words the toolkit's generator yields for each group g < groups, initialised with `seed`,
/// subsequence `sequence` and offset 4g.
std::vector<uint4> philoxReferenceWords(uint64_t seed, uint64_t sequence, uint64_t groups,
                                        VexaImplementation::Stream stream);
