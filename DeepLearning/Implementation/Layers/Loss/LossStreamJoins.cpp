/*
 * Makes the streams that feed a consumer wait for its work through one shared event, skipping by
 * id the consumer's own stream and repeated streams.
 */
#include "DeepLearning/Implementation/Layers/Loss/LossStreamJoins.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <set>

namespace VexaImplementation {

void recordCompletionAndWaitOnDistinctTargetStreams(Stream producer, const std::vector<Stream> &targets,
                                                    Event &completionEvent) {
    VEXA_CHECK(producer.isInitialized());
    std::set<uint64_t> released = {producer.getId()};
    for (Stream target : targets) {
        VEXA_CHECK(target.isInitialized());
        if (!released.insert(target.getId()).second)
            continue;
        // The set starts with the producer's id; later targets reuse the recorded event.
        if (released.size() == 2)  // the first target other than the producer
            producer.putEvent(completionEvent, false, false);
        target.waitEvent(completionEvent);
    }
}

}  // namespace VexaImplementation
