// How the platform runs the threads of one block, for kernels whose launch geometry is theirs to
// choose. Emulated side; the real-CUDA header of this name says the opposite.
#pragma once

namespace VexaPlatform {

/// False here: a block's threads run one after another on one processor core of the kernel engine,
/// each start and each block barrier costing a fiber switch, and only separate blocks run in
/// parallel. Shapes that spread one small item over many threads, right for a GPU, only add that
/// cost here.
inline constexpr bool kBlockThreadsRunSideBySide = false;

}  // namespace VexaPlatform
