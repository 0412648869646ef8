// How the platform runs the threads of one block, for kernels whose launch geometry is theirs to
// choose. Real-CUDA side; the emulated header of this name says the opposite.
#pragma once

namespace VexaPlatform {

/// True here: a block's threads run side by side on the GPU's lanes, so spreading an item over many
/// threads shortens its copy.
inline constexpr bool kBlockThreadsRunSideBySide = true;

}  // namespace VexaPlatform
