// Writes the tar part of one archive shard with direct I/O in 4096-byte units, copying each piece's
// bytes from its tensor into registered write buffers.
#pragma once

#include "Utilities/TarFile/ArchivePlan.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Data/Storage/UringDirect.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace vexa_file {

/// One worker of the archive writer's pool; it writes one shard at a time and is not shared
/// between threads. The I/O backend comes from VEXA_TAR_WRITE_IO_BACKEND (else VEXA_IO_BACKEND).
class ArchiveShardWriterWorker {
   public:
    enum class WriterState { IDLE, WRITING, POST };

    ArchiveShardWriterWorker();
    virtual ~ArchiveShardWriterWorker();
    ArchiveShardWriterWorker(const ArchiveShardWriterWorker &) = delete;
    ArchiveShardWriterWorker &operator=(const ArchiveShardWriterWorker &) = delete;

    /// The exact byte count of the tar part of a shard holding `plan` (non-empty): a multiple of 4096.
    static uint64_t computePlannedTarBytes(const std::vector<ArchivePlanEntry> &plan);

    /// Writes `shard`'s tar part to directory / shard.fileName and syncs it; blocks until done.
    /// Returns one record per piece, in plan order. GPU tensors are downloaded on a stream of their
    /// GPU; the caller keeps every tensor unchanged until this returns.
    std::vector<ArchivePieceRecord> writeShard(const ArchiveShardPlan &shard, const std::filesystem::path &directory);

    WriterState getState() const { return state; }

   private:
    class ShardStream;

    /// A fresh engine with the write buffers registered.
    void startEngine();
    /// Copies `numBytes` of `tensor` from byte `offset` to `destination` (inside a write buffer).
    void copyFromTensor(VexaImplementation::Tensor tensor, uint64_t offset, uint64_t numBytes, uint64_t destinationOffset);

    static constexpr uint32_t writeBufferCount = 4;
    static constexpr uint64_t writeBufferBytes = uint64_t(8) << 20;

    /// Declared before the engine so that it outlives every transfer the engine still runs.
    VexaImplementation::Tensor writeBuffers;
    VexaImplementation::UringDirect::IoBackend requestedBackend;
    std::unique_ptr<VexaImplementation::UringDirect> io;
    std::map<int32_t, VexaImplementation::Stream> downloadStreams;
    WriterState state = WriterState::IDLE;
};

}  // namespace vexa_file
