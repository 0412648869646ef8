// The slot lookup of the per-partner summaries a row partition keeps for registered partitions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace VexaImplementation {

/// The index of the summary keyed by `partner` in `summaries`, appending a value-initialised one keyed
/// by it when none is. Summaries whose partner no longer exists are removed first (the others keep
/// their order), so an expired summary is never returned and the vector cannot grow with dead
/// partners. `Summary` holds its key as a member `partner` of type std::weak_ptr<Partner>; the key
/// never keeps the partner alive.
template <typename Summary, typename Partner>
size_t findOrAppendPairSummarySlot(std::vector<Summary> &summaries, const std::shared_ptr<Partner> &partner) {
    summaries.erase(std::remove_if(summaries.begin(), summaries.end(),
                                   [](const Summary &summary) { return summary.partner.expired(); }),
                    summaries.end());
    for (size_t slot = 0; slot < summaries.size(); ++slot) {
        const std::shared_ptr<Partner> live = summaries[slot].partner.lock();
        if (live != nullptr && live == partner)
            return slot;
    }
    summaries.emplace_back();
    summaries.back().partner = partner;
    return summaries.size() - 1;
}

}  // namespace VexaImplementation
