// Output storage-type lowering.
#include "Utilities/Expression/EquationCompiler/OutputStorageDTypes.h"

#include "Utilities/Expression/Typing/NodeDTypeResolution.h"

#include <map>
#include <stdexcept>
#include <utility>

namespace VexaImplementation {

void lowerOutputStorageDTypes(PhysicalExpression &expr, std::vector<NamedOutput> &outputs) {
    // Maps a producer and requested type to the index of its CAST. Two outputs of node 5 asking
    // for the same type share one entry; a third asking for another type gets its own.
    std::map<std::pair<uint32_t, DataType>, uint32_t> castByProducer;
    for (NamedOutput &output : outputs) {
        if (!output.materialization.storage_dtype.has_value())
            continue;
        if (output.node >= expr.nodes.size())
            throw std::runtime_error("PhysicalOutputs contains output node_idx out of range.");
        const std::optional<DataType> stored = materializedValueStorageDType(expr, output.node);
        if (!stored.has_value())
            throw std::runtime_error("Named output storage dtype lowering requires resolved producer dtype metadata.");
        const DataType requested = *output.materialization.storage_dtype;
        // A matching output keeps its node, so no CAST is added for it.
        if (*stored == requested)
            continue;
        const auto key = std::make_pair(output.node, requested);
        auto found = castByProducer.find(key);
        if (found == castByProducer.end()) {
            ExprNode cast;
            cast.op = ExprOp::CAST;
            cast.lhs = output.node;
            cast.output_dtype = requested;
            cast.compute_dtype = requested;
            cast.backward_output_dtype = requested;
            cast.backward_compute_dtype = requested;
            // Appending leaves all existing node indices valid and puts the CAST behind its
            // producer. With 10 nodes before the call, the new index is 10.
            expr.nodes.push_back(cast);
            found = castByProducer.emplace(key, static_cast<uint32_t>(expr.nodes.size() - 1)).first;
        }
        // Only the output is redirected; other readers of the producer still see its original
        // type.
        output.node = found->second;
    }
}

}  // namespace VexaImplementation
