#include "DeepLearning/Implementation/Layers/Loss/LossStreamJoins.h"

#include "DeepLearning/Implementation/Layers/Layer.h"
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
        if (released.size() == 2)  // the first target other than the producer
            producer.putEvent(completionEvent, false, false);
        target.waitEvent(completionEvent);
    }
}

std::vector<Stream> initializedStreams(std::initializer_list<const Stream *> candidates) {
    std::vector<Stream> streams;
    for (const Stream *candidate : candidates)
        if (candidate->isInitialized())
            streams.push_back(*candidate);
    return streams;
}

std::vector<Event> synchronizeEventsOf(std::initializer_list<const Stream *> candidates) {
    std::vector<Event> events;
    std::set<uint64_t> streamIds;
    for (const Stream *candidate : candidates)
        Layer::appendSynchronizeEvent(events, streamIds, *candidate);
    return events;
}

}  // namespace VexaImplementation
