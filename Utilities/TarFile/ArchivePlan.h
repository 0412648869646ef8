// What the archive writer plans before writing: the pieces of every stored file, grouped by shard,
// and what each written piece reports for the index.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vexa_file {

/// One piece of one stored file: a byte range of a tensor written as one tar member.
struct ArchivePlanEntry {
    VexaImplementation::Tensor tensor;
    uint64_t tensorOffsetBytes = 0;
    uint64_t numBytes = 0;
    /// Offset of the first payload byte in the shard file; known once the worker has written it.
    uint64_t fileOffsetBytes = 0;
    std::string path;
    uint32_t shardIndex = 0;
};

/// One shard file and the pieces it holds, in writing order.
struct ArchiveShardPlan {
    /// The archive name followed by ".%06u.vexa.tar.incomplete"; createArchive writes the shard
    /// under the save's own pendingShardName instead.
    std::string fileName;
    uint32_t shardIndex = 0;
    /// The sum of the pieces' costs (payload rounded up to 512 plus one header block); decides when
    /// a new shard opens.
    uint64_t plannedTarBytes = 0;
    std::vector<ArchivePlanEntry> entries;
};

/// One written piece, as the index lists it.
struct ArchivePieceRecord {
    std::string path;
    uint32_t archiveShard = 0;
    uint64_t fileDataOffset = 0;
    uint64_t tensorDataOffset = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
};

}  // namespace vexa_file
