// See LearningLayerBuilderSetters.h.
#include "DeepLearning/Api/Layers/Learning/LearningLayerBuilderSetters.h"

#include "DeepLearning/Api/Layers/Learning/AttentionSupport.h"

#include <random>

namespace Vexa::LearningLayerBuilderDetail {

using VexaImplementation::AttentionMaskKind;

// Draws random dropout seeds and checks the ALiBi rules for the layer builders. The seed joins two
// 32-bit draws and clears bit 63, so the cast to a signed type cannot give a negative number.
int64_t randomDropoutSeed() {
    std::random_device device;
    const uint64_t high = device();
    const uint64_t low = device();
    return static_cast<int64_t>(((high << 32) | (low & 0xffffffffULL)) & ~(1ULL << 63));
}

void verifyAlibiMask(const std::string &owner, AttentionMaskKind mask, int64_t rightBound, bool useAlibi) {
    if (!useAlibi)
        return;
    const bool bottomRight = isBottomRightAttentionMask(mask);
    // Bottom-right kinds pass this test only to be refused by the last one, whose message names
    // the real conflict; a nonzero right bound is reported before that.
    if (mask != AttentionMaskKind::Causal && mask != AttentionMaskKind::SlidingWindow && !bottomRight)
        throw std::invalid_argument(owner + " ALiBi requires a causal/sliding-window diagonal mask.");
    if (rightBound != 0)
        throw std::invalid_argument(owner +
                                    " ALiBi requires diagonalRightBound == 0 because cuDNN rejects ALiBi with positive right bounds.");
    if (bottomRight)
        throw std::invalid_argument(owner + " ALiBi cannot currently be combined with bottom-right/decode masks in cuDNN SDPA.");
}

}  // namespace Vexa::LearningLayerBuilderDetail
