// Rebuilding logical nodes from a physical expression (the inverse of lowering).
#pragma once

#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/Logical/LogicalNamedOutput.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace VexaImplementation {

/// Every physical node becomes at most one logical node, shared wherever the physical graph shares
/// it; every index field becomes a typed edge or a binding. One importer serves one thread; the
/// source expression must outlive it and is only read.
class LogicalExpressionImporter {
   public:
    explicit LogicalExpressionImporter(const PhysicalExpression &expression);

    /// The logical node of physical node `index`, importing its operands first. Out-of-range
    /// indices, cycles and inconsistent input or kernel tables are refused.
    LogicalNodePtr importNode(uint32_t index);
    /// One logical root per output, in order; names must be non-empty and unique.
    std::vector<LogicalNamedOutput> importOutputs(const std::vector<NamedOutput> &outputs);

   private:
    enum VisitState : uint8_t { NotStarted = 0, InProgress = 1, Done = 2 };

    const PhysicalExpression &expression;
    std::vector<LogicalNodePtr> imported;
    std::vector<uint8_t> visitState;
    std::vector<std::shared_ptr<const LogicalCudaKernelApplication>> applications;
    std::vector<std::vector<uint32_t>> applicationInputs;
};

}  // namespace VexaImplementation
