// The abstract source of batches for one dataset and its three splits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Vexa {

/// Training, evaluation and inference code ask a session for batches of a split. So far only what
/// opening a session needs is declared here: the batch size and the dataset name the opener sets.
class BatchSession : public std::enable_shared_from_this<BatchSession> {
   public:
    virtual ~BatchSession() = default;
    BatchSession(const BatchSession &) = delete;
    BatchSession &operator=(const BatchSession &) = delete;

    virtual uint64_t getBatchSize() const { return batchSize; }
    virtual std::string getDatasetName() const { return datasetName; }
    void setDatasetName(std::string name) { datasetName = std::move(name); }

   protected:
    explicit BatchSession(uint64_t batchSize) : batchSize(batchSize) {}

   private:
    uint64_t batchSize;
    std::string datasetName;
};

}  // namespace Vexa
