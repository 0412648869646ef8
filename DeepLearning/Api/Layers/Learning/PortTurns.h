// The ports a tensor bound to several of them connects to, one after another.
#pragma once

#include <cstdint>
#include <vector>

namespace Vexa {

/// A tensor bound to several ports connects to each in turn: the next of `ports` (not empty) for the
/// tensor whose connections so far `cursor` counts; advances `cursor`.
inline uint32_t nextPortInTurn(const std::vector<uint32_t> &ports, uint32_t &cursor) {
    const uint32_t port = ports[cursor % ports.size()];
    ++cursor;
    return port;
}

}  // namespace Vexa
