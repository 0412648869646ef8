// Test helper: several device byte buffers and the device array of their addresses that kernels
// taking per-array pointers read.
#pragma once

#include "Support/DeviceBuffer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace VexaTest {

/// One device buffer per host byte vector, and a device array holding their addresses (or null
/// where `skipped` says so) as `Pointer` (const void * for inputs, void * for outputs).
template <typename Pointer>
class DeviceBufferList {
   public:
    explicit DeviceBufferList(const std::vector<std::vector<uint8_t>> &contents, size_t skipped = SIZE_MAX) {
        std::vector<Pointer> pointers;
        for (const auto &bytes : contents) {
            buffers.push_back(std::make_unique<DeviceBuffer<uint8_t>>(bytes));
            pointers.push_back(pointers.size() == skipped ? nullptr : buffers.back()->get());
        }
        addresses = std::make_unique<DeviceBuffer<Pointer>>(pointers);
    }

    /// The device array of addresses.
    Pointer *pointers() const { return addresses->get(); }
    const DeviceBuffer<uint8_t> &buffer(size_t i) const { return *buffers[i]; }
    size_t size() const { return buffers.size(); }

   private:
    std::vector<std::unique_ptr<DeviceBuffer<uint8_t>>> buffers;
    std::unique_ptr<DeviceBuffer<Pointer>> addresses;
};

}  // namespace VexaTest
