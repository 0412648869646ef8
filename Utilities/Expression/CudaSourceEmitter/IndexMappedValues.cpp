// Index-mapped node values: walks below transposes, gathers, strided views and broadcast inputs.
#include "Utilities/Expression/CudaSourceEmitter/IndexMappedValues.h"

#include "Utilities/Expression/CudaSourceEmitter/BroadcastOffsetMath.h"
#include "Utilities/Expression/CudaSourceEmitter/CudaSourceEmitter.h"
#include "Utilities/Expression/CudaSourceEmitter/EmitterStorageTypes.h"
#include "Utilities/Expression/CudaSourceEmitter/ScalarOperationSpelling.h"
#include "Utilities/Expression/CudaSourceEmitter/StageAnalysis.h"
#include "Utilities/Expression/EquationCompiler/EmitterTextHelpers.h"
#include "Utilities/Expression/EquationCompiler/ValueAliases.h"

#include "Utilities/Expression/Expression.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Inputs are turned away before the constant lookup, so an input node is read in the kernel and
// not replaced by a literal.
bool foldsToConstant(const PhysicalExpression &expr, uint32_t node, double &value) {
    const ExprOp op = expr.nodes[node].op;
    if (op == ExprOp::IN || op == ExprOp::RIN || op == ExprOp::TRIN)
        return false;
    return tryGetEmitterConstantValue(expr, node, value);
}

// Follows aliases until it reaches a constant, which becomes a literal, or a node with a value of
// its own, which becomes a reference to its variable. It writes no definition, so that variable
// must already be declared under the same suffix where the text is used.
std::string resolve(const PhysicalExpression &expr, uint32_t node, DataType wanted, const std::string &suffix,
                    const char *rangeMessage) {
    for (;;) {
        // The range is tested on every turn, so an alias that points outside the node list is
        // caught as well as a bad starting node.
        if (node >= expr.nodes.size())
            throw std::runtime_error(rangeMessage);
        double constant = 0;
        if (foldsToConstant(expr, node, constant))
            return castScalarExpr(emitScalarFpLiteral(constant), DataType::FP32, wanted);
        uint32_t source = 0;
        if (tryGetEmitterAliasSource(expr, node, source)) {
            node = source;
            continue;
        }
        // The cast starts from the type of the node finally reached, not of the alias that was
        // asked for, since the text refers to the former's variable.
        return castScalarExpr(refWithSuffix(node, suffix), emittedScalarNodeValueDType(expr.nodes[node]), wanted);
    }
}

// Accumulates `coordinate` times `stride` into `target`: nothing, a plain add, a shift or a product.
void accumulateStride(std::ostream &out, const std::string &indent, const std::string &target,
                      const std::string &coordinate, uint64_t stride, const std::string &strideLiteral) {
    // A zero stride marks an axis along which the storage does not move, so its coordinate adds
    // nothing and no line is written.
    if (stride == 0)
        return;
    // A stride of 8 is written as a shift by 3 and a stride of 12 as a product. Stride 1 is tested
    // first so that it becomes a plain add.
    const int shift = powerOfTwoExponent(stride);
    if (stride == 1)
        out << indent << target << " += " << coordinate << ";\n";
    else if (shift > 0)
        out << indent << target << " += (" << coordinate << " << " << shift << ");\n";
    else
        out << indent << target << " += " << coordinate << " * " << strideLiteral << ";\n";
}

// A runtime scalar is a by-value parameter and a tensor-backed scalar is element 0 behind its
// pointer. Both ignore the index, which is why callers pass an empty text for them. The load is
// then cast from the tensor's type to the type the node's value is held in.
std::string inputElementValue(const PhysicalExpression &expr, const ExprNode &node, const std::string &index) {
    const DataType inputType = requireNodeInputTensorDType(node);
    const DataType valueType = emittedScalarNodeValueDType(node);
    const std::string slot = std::to_string(node.input_slot);
    std::string load;
    if (node.op == ExprOp::RIN)
        load = "in" + slot;
    else if (node.op == ExprOp::TRIN)
        load = "reinterpret_cast<const " + scalarStorageType(inputType) + "*>(in" + slot + ")[0]";
    else
        load = "in" + slot + "[" + index + "]";
    (void)expr;
    return castScalarExpr(load, inputType, valueType);
}

// Values are declared const under their scalar storage type, so a name can be defined once per
// generated scope and the callers have to keep names distinct.
void writeDefinition(std::ostream &out, const std::string &indent, DataType type, const std::string &name,
                     const std::string &value) {
    out << indent << "const " << scalarStorageType(type) << " " << name << " = " << value << ";\n";
}

// The strided-view backward index walk shared by both walkers: clears `inView` when the source
// element at `residual` lies outside the view or between its elements, and writes the row-major
// index of the view element into `linear`.
struct ViewBackwardNames {
    // The names of the variables the walk writes. The caller reads inView and linear afterwards,
    // so it must pick names that are free in the generated scope.
    std::string inView, residual, linear;
    // Gives the variable name of an axis. It is a function because the two walkers build the name
    // differently: one puts the axis number last, the other puts its suffix after it.
    std::function<std::string(uint64_t axis)> coordinate;
};

// Take view dimensions {2, 3}, strides {8, 2} and offset 1. Source element 13 leaves 12, then 12 /
// 8 = 1 leaves 4, and 4 / 2 = 2 leaves 0, so it is view element 1 * 3 + 2 = 5. Source element 12
// leaves 11, then 3, then 1, and the remainder puts it outside the view.
void emitViewBackwardWalk(std::ostream &out, const ExprNode &node, const std::string &indent, const std::string &index,
                          const ViewBackwardNames &names, const std::string &indexType,
                          const std::function<std::string(uint64_t)> &literal, const std::string &zeroText,
                          const char *zeroMessage) {
    const size_t rank = node.view_dims.size();
    out << indent << "bool " << names.inView << " = true;\n";
    out << indent << indexType << " " << names.residual << " = static_cast<" << indexType << ">(" << index << ");\n";
    // The index is compared with the offset before the subtraction because the residual is
    // unsigned and would wrap to a huge value for elements ahead of the view.
    if (node.view_element_offset != 0)
        out << indent << "if (" << names.residual << " < " << literal(node.view_element_offset) << ") { " << names.inView
            << " = false; } else { " << names.residual << " -= " << literal(node.view_element_offset) << "; }\n";
    for (size_t a = 0; a < rank; ++a) {
        // The generated code divides by the stride, and an extent of zero would leave no valid
        // coordinate, so both are refused while the text is being written.
        if (node.view_dims[a] == 0 || node.view_strides[a] == 0)
            throw std::runtime_error(zeroMessage);
        // Coordinates are declared ahead of the conditional blocks because they are assigned
        // inside those braces and read after them. Starting at zero also gives them a value when
        // an earlier axis has already cleared the flag.
        out << indent << indexType << " " << names.coordinate(a) << " = " << zeroText << ";\n";
    }
    // Peeling by division needs the axes in storage order, not in view order. With dimensions {3,
    // 2}, strides {2, 8} and residual 12, starting at stride 2 would give coordinate 6, beyond
    // extent 3, while starting at 8 gives 1 and then 4 / 2 = 2.
    for (uint64_t a : stridedViewBackwardStorageAxisOrder(node)) {
        const std::string c = names.coordinate(a);
        out << indent << "if (" << names.inView << ") {\n";
        out << indent << "  " << c << " = " << names.residual << " / " << literal(node.view_strides[a]) << ";\n";
        out << indent << "  if (" << c << " >= " << literal(node.view_dims[a]) << ") {\n";
        out << indent << "    " << names.inView << " = false;\n";
        out << indent << "  } else {\n";
        out << indent << "    " << names.residual << " -= " << c << " * " << literal(node.view_strides[a]) << ";\n";
        out << indent << "  }\n";
        out << indent << "}\n";
    }
    // A remainder means that the element falls in a gap between view elements, even though each
    // coordinate was within its extent.
    out << indent << "if (" << names.residual << " != " << zeroText << ") " << names.inView << " = false;\n";
    out << indent << indexType << " " << names.linear << " = " << zeroText << ";\n";
    // The index is rebuilt over the axes in view order, whatever order the loop above peeled them
    // in, because the operand of the backward view is laid out by the view's dimensions.
    for (size_t a = 0; a < rank; ++a)
        out << indent << names.linear << " = " << names.linear << " * " << literal(node.view_dims[a]) << " + "
            << names.coordinate(a) << ";\n";
}

}  // namespace

// The empty suffix makes this refer to the plain variable of the node, for code in which a node
// has a single value per element.
std::string emitResolvedScalarValueExpr(const PhysicalExpression &expr, uint32_t node, DataType wanted) {
    return resolve(expr, node, wanted, "", "Node index out of range in resolved scalar emitter query.");
}

std::string emitResolvedScalarValueExprSuffixed(const PhysicalExpression &expr, uint32_t node, DataType wanted,
                                                const std::string &suffix) {
    return resolve(expr, node, wanted, suffix, "Node index out of range in suffixed resolved scalar emitter query.");
}

void emitScalarAliasNode(std::ostream &out, const PhysicalExpression &expr, uint32_t alias, uint32_t source,
                         const std::string &indent) {
    emitScalarAliasNodeSuffixed(out, expr, alias, source, "", indent);
}

// Gives the alias a variable of its own, so later text can name either node. The source is
// followed through further aliases and the cast goes to the alias's own type, which may differ
// from the source's.
void emitScalarAliasNodeSuffixed(std::ostream &out, const PhysicalExpression &expr, uint32_t alias, uint32_t source,
                                 const std::string &suffix, const std::string &indent) {
    const DataType type = emittedScalarNodeValueDType(expr.nodes.at(alias));
    writeDefinition(out, indent, type, refWithSuffix(alias, suffix),
                    emitResolvedScalarValueExprSuffixed(expr, source, type, suffix));
}

// This and the next function form the names alone. The code that uses such a name must also write
// its declaration, and going through these functions keeps the two spellings equal.
std::string ropeAxisCoordVar(uint32_t axis) { return "c_" + std::to_string(axis); }
std::string ropeAxisDimVar(uint32_t axis) { return "out_dim_" + std::to_string(axis); }

// For node 7, suffix _g0_o1 and counter 3 this gives _g0_o1_im7_3 and leaves the counter at 4. The
// counter is what separates two visits to the same node, which may read it at different indices.
std::string nextIndexMappedSuffix(uint32_t node, const std::string &suffix, uint64_t &counter) {
    return suffix + "_im" + std::to_string(node) + "_" + std::to_string(counter++);
}

std::string refWithSuffix(uint32_t node, const std::string &suffix) { return CudaSourceEmitter::ref(node) + suffix; }

// Maps a row-major logical index to the position in the input's real layout. With dimensions {2,
// 3} and strides {1, 2}, index 4 splits into last coordinate 4 % 3 = 1 and first coordinate 1, so
// the storage index is 1 * 2 + 1 * 1 = 3. The index arithmetic goes to the output stream, and the
// name of the result is returned.
std::string emitInputStorageIndexForLogicalIndex(std::ostream &out, const SpecializedBroadcastGroup *group,
                                                 uint32_t slot, const std::string &logicalIndex,
                                                 const std::string &suffix, const std::string &indent) {
    // Without a group, or for a slot the group does not list, there is no layout to apply, so the
    // logical index is taken as the storage index and nothing is written.
    if (group == nullptr)
        return logicalIndex;
    const auto found = std::find(group->usedInputs.begin(), group->usedInputs.end(), slot);
    if (found == group->usedInputs.end())
        return logicalIndex;
    // The three lists of the group run in parallel: the position of the slot among the used inputs
    // selects its dimensions and strides.
    const size_t position = static_cast<size_t>(found - group->usedInputs.begin());
    if (position >= group->inputDims.size() || position >= group->inputStrides.size())
        throw std::runtime_error("Index-aware input storage mapping is missing visible input layout metadata.");
    const std::vector<uint64_t> &dims = group->inputDims[position];
    const std::vector<uint64_t> &strides = group->inputStrides[position];
    if (dims.size() != strides.size())
        throw std::runtime_error("Index-aware input storage mapping requires visible dimensions and strides with the same rank.");
    // An input without dimensions holds one element, so its index is a literal zero and no
    // variables are declared.
    if (dims.empty())
        return "0ULL";
    const std::string s = std::to_string(slot);
    const std::string residual = "input_residual_" + s + suffix;
    const std::string storage = "input_storage_idx_" + s + suffix;
    // The arithmetic is 64-bit whatever index type the caller works in, hence the cast of the
    // incoming index and the ULL literals.
    out << indent << "unsigned long long " << residual << " = static_cast<unsigned long long>(" << logicalIndex << ");\n";
    out << indent << "unsigned long long " << storage << " = 0ULL;\n";
    // The last axis varies fastest in a row-major index, so coordinates are split off from the
    // back by remainder and then division.
    for (size_t a = dims.size(); a-- > 0;) {
        if (dims[a] == 0)
            throw std::runtime_error("Index-aware input storage mapping does not support zero-sized dimensions.");
        const std::string coordinate = "input_coord_" + s + "_" + std::to_string(a) + suffix;
        out << indent << "const unsigned long long " << coordinate << " = " << residual << " % " << dims[a] << "ULL;\n";
        out << indent << residual << " /= " << dims[a] << "ULL;\n";
        accumulateStride(out, indent, storage, coordinate, strides[a], std::to_string(strides[a]) + "ULL");
    }
    return storage;
}

// Finds the element of a smaller shape that is broadcast to a given position of the domain. For
// domain {2, 3, 4} and input {3, 1}, index 17 sits at (1, 1, 1). The input's first axis matches
// the domain's middle one, so its coordinate is (17 >> 2) % 3 = 1 and the offset is 1. The result
// is declared under the name passed in.
void emitBroadcastOffsetForDomain(std::ostream &out, const std::vector<uint64_t> &inputDims,
                                  const std::vector<uint64_t> &domainDims, const std::string &index,
                                  const std::string &name, const std::string &indent, bool use32) {
    const std::string indexType = use32 ? "unsigned int" : "unsigned long long";
    const auto literal = [&](uint64_t value) { return emitUnsignedLiteral(value, use32); };
    uint64_t inputCount = 1;
    for (uint64_t d : inputDims)
        inputCount *= d;
    // A one-element input is read at 0 from any position. This comes before the rank check, so a
    // shape such as {1, 1, 1} is accepted even in a domain of lower rank.
    if (inputDims.empty() || inputCount == 1) {
        out << indent << "const " << indexType << " " << name << " = " << literal(0) << ";\n";
        return;
    }
    // Equal shapes need no arithmetic. The index is still copied to the requested name because
    // callers go on to use that name.
    if (inputDims == domainDims) {
        out << indent << "const " << indexType << " " << name << " = " << index << ";\n";
        return;
    }
    if (inputDims.size() > domainDims.size())
        throw std::runtime_error("Index-mapped fused transpose input rank exceeds its evaluation domain rank.");
    const std::vector<uint64_t> inputStrides = packedStrides(inputDims);
    const std::vector<uint64_t> domainStrides = packedStrides(domainDims);
    out << indent << indexType << " " << name << " = " << literal(0) << ";\n";
    // Shapes are aligned at their last axis, so the domain may have extra leading axes, and these
    // do not affect the offset.
    const size_t lead = domainDims.size() - inputDims.size();
    for (size_t a = 0; a < inputDims.size(); ++a) {
        // An axis of extent 1 is repeated along the domain, so its coordinate is 0 and adds
        // nothing. Any other extent has to equal the domain's.
        if (inputDims[a] == 1)
            continue;
        const size_t d = lead + a;
        if (inputDims[a] != domainDims[d])
            throw std::runtime_error(
                "Index-mapped fused transpose input shape is not broadcast-compatible with its evaluation domain.");
        std::string q = index;
        // Dividing by the domain stride drops the faster axes. A stride of 1 has none to drop, and
        // a power of two becomes a right shift, for example 4 becomes a shift by 2.
        if (domainStrides[d] != 1) {
            const int shift = powerOfTwoExponent(domainStrides[d]);
            q = shift > 0 ? "(" + index + " >> " + std::to_string(shift) + ")"
                          : "(" + index + " / " + literal(domainStrides[d]) + ")";
        }
        // The remainder drops the slower axes. For a power of two it is a mask, so extent 8 gives
        // a bitwise and with 7, which is exact because the index is unsigned.
        q = powerOfTwoExponent(domainDims[d]) >= 0 ? "(" + q + " & " + literal(domainDims[d] - 1) + ")"
                                                   : "(" + q + " % " + literal(domainDims[d]) + ")";
        const std::string coordinate = name + "_c" + std::to_string(a);
        out << indent << "const " << indexType << " " << coordinate << " = " << q << ";\n";
        accumulateStride(out, indent, name, coordinate, inputStrides[a], literal(inputStrides[a]));
    }
}

// Writes the definitions a node needs at one index, operands first, then its own constant, and
// returns that constant's name. The index counts row-major within domainDims, and nodes that move
// data hand their operand a new index together with the domain it belongs to. Values are not
// reused between visits, so a node reached by two paths is written twice under two names.
std::string emitIndexMappedScalarValue(std::ostream &out, const PhysicalExpression &expr,
                                       const SpecializedBroadcastGroup &group, uint32_t node,
                                       const std::string &logicalIndex, const std::vector<uint64_t> &domainDims,
                                       const std::string &suffix, bool use32, const std::string &indent,
                                       uint64_t &counter) {
    if (node >= expr.nodes.size() || node >= group.nodeDims.size())
        throw std::runtime_error("Index-mapped fused emitter node index out of range.");
    const ExprNode &current = expr.nodes[node];
    const std::string walk = nextIndexMappedSuffix(node, suffix, counter);
    const std::string result = refWithSuffix(node, walk);
    const DataType type = emittedScalarNodeValueDType(current);
    const std::string indexType = use32 ? "unsigned int" : "unsigned long long";
    const auto literal = [&](uint64_t value) { return emitUnsignedLiteral(value, use32); };
    const std::vector<uint64_t> &nodeDims = group.nodeDims[node];
    // Checks the child number before its dimensions are used, since they are needed for the call
    // before the child's own range check runs.
    const auto dimsOf = [&](uint32_t child) -> const std::vector<uint64_t> & {
        if (child >= group.nodeDims.size())
            throw std::runtime_error("Index-mapped fused emitter node index out of range.");
        return group.nodeDims[child];
    };
    // Children receive the suffix this node was given, not the longer one made for it, so names do
    // not grow with depth. The shared counter keeps them distinct.
    const auto walkChild = [&](uint32_t child, const std::string &index, const std::vector<uint64_t> &domain) {
        const std::string value =
            emitIndexMappedScalarValue(out, expr, group, child, index, domain, suffix, use32, indent, counter);
        return std::make_pair(value, emittedScalarNodeValueDType(expr.nodes.at(child)));
    };
    // The index of this node's own element when it is broadcast inside the domain.
    const auto ownIndex = [&](const std::string &name) {
        // A node that fills the domain uses the incoming index directly. One that is broadcast
        // within it first needs the index of its own element, because a reshape or view below it
        // is defined over the node's shape and not over the domain.
        if (nodeDims == domainDims || nodeDims.empty())
            return logicalIndex;
        emitBroadcastOffsetForDomain(out, nodeDims, domainDims, logicalIndex, name, indent, use32);
        return name;
    };

    double constant = 0;
    // Constants are the same at any index, so they are settled before any index text is written.
    // The short circuit skips the folding for F32 and FILL, whose value is taken from scalar_fp
    // instead.
    if (current.op == ExprOp::F32 || current.op == ExprOp::FILL || foldsToConstant(expr, node, constant)) {
        if (current.op == ExprOp::F32 || current.op == ExprOp::FILL)
            constant = current.scalar_fp;
        writeDefinition(out, indent, type, result,
                        castScalarExpr(emitScalarFpLiteral(constant), DataType::FP32, type));
        return result;
    }
    std::string value;
    switch (current.op) {
        case ExprOp::IN:
        case ExprOp::RIN:
        case ExprOp::TRIN: {
            if (current.op != ExprOp::IN) {
                value = inputElementValue(expr, current, "");
                break;
            }
            // An input is located in two steps: the domain index is reduced to the input's own
            // shape, undoing the broadcast, and the result is then mapped through the strides of
            // the stored layout.
            const std::string logical = "logical_offset" + walk;
            emitBroadcastOffsetForDomain(out, nodeDims, domainDims, logicalIndex, logical, indent, use32);
            const std::string storage =
                emitInputStorageIndexForLogicalIndex(out, &group, current.input_slot, logical, walk + "_storage", indent);
            value = inputElementValue(expr, current, storage);
            break;
        }
        case ExprOp::RESHAPE:
        case ExprOp::UNSQ:
        case ExprOp::SQZ: {
            // A reshape keeps the flat row-major order, so element 7 of a {2, 6} node is element 7
            // of its {3, 4} operand. The index passes through unchanged and only the domain
            // switches to the operand's dimensions.
            const std::string index = ownIndex("alias_idx" + walk);
            const auto [child, childType] = walkChild(current.lhs, index, dimsOf(current.lhs));
            value = castScalarExpr(child, childType, type);
            break;
        }
        case ExprOp::VIEW: {
            if (current.view_dims.empty() || current.view_dims.size() != current.view_strides.size())
                throw std::runtime_error(
                    "Index-mapped strided_view emission requires dimensions and strides with the same non-zero rank.");
            const std::string index = ownIndex("sv_eval_idx" + walk);
            const std::string source = "sv_source_idx" + walk, residual = "sv_residual" + walk;
            // The source index starts at the view's offset and gains coordinate times stride per
            // axis. With offset 1, dimensions {2, 3} and strides {8, 2}, view element 5 has
            // coordinates (1, 2) and reads source element 1 + 4 + 8 = 13.
            out << indent << indexType << " " << source << " = " << literal(current.view_element_offset) << ";\n";
            out << indent << indexType << " " << residual << " = static_cast<" << indexType << ">(" << index << ");\n";
            for (size_t a = current.view_dims.size(); a-- > 0;) {
                const uint64_t extent = current.view_dims[a], stride = current.view_strides[a];
                if (extent == 0 || stride == 0)
                    throw std::runtime_error("Index-mapped strided_view dimensions and strides must be non-zero.");
                const std::string coordinate = "sv_coord" + walk + "_" + std::to_string(a);
                out << indent << "const " << indexType << " " << coordinate << " = " << residual << " % "
                    << literal(extent) << ";\n";
                out << indent << residual << " /= " << literal(extent) << ";\n";
                accumulateStride(out, indent, source, coordinate, stride, literal(stride));
            }
            // The computed index counts elements of the operand, so the operand's own dimensions
            // are the domain from here down.
            const auto [child, childType] = walkChild(current.lhs, source, dimsOf(current.lhs));
            value = castScalarExpr(child, childType, type);
            break;
        }
        case ExprOp::VIEW_BWD: {
            if (current.view_dims.empty() || current.view_dims.size() != current.view_strides.size() || nodeDims.empty())
                throw std::runtime_error("Index-mapped strided_view_backward requires source/view dimensions and strides.");
            const std::string index = ownIndex("svbw_eval_idx" + walk);
            ViewBackwardNames names{"svbw_in_view" + walk, "svbw_residual" + walk, "svbw_linear" + walk,
                                    [&](uint64_t a) { return "svbw_coord" + walk + "_" + std::to_string(a); }};
            emitViewBackwardWalk(out, current, indent, index, names, indexType, literal, literal(0),
                                 "Index-mapped strided_view_backward dimensions and strides must be non-zero.");
            // The operand holds one value per view element, so it is walked over the view's
            // dimensions at the rebuilt view index.
            const auto [child, childType] = walkChild(current.lhs, names.linear, current.view_dims);
            // Source elements that the view does not cover receive zero, converted to the node's
            // value type so that both branches of the conditional agree.
            value = "(" + names.inView + " ? " + castScalarExpr(child, childType, type) + " : " +
                    castScalarExpr("0.0f", DataType::FP32, type) + ")";
            break;
        }
        case ExprOp::TRANSPOSE: {
            if (domainDims.size() < 2)
                throw std::runtime_error("Index-mapped fused transpose requires rank >= 2.");
            // Rows and columns are those of the transposed result, taken from the last two axes of
            // the domain. The operand has them the other way round.
            const uint64_t rows = domainDims[domainDims.size() - 2], columns = domainDims.back();
            const std::string base = "idx" + walk;
            const auto line = [&](const std::string &name, const std::string &text) {
                out << indent << "const " << indexType << " " << name << " = " << text << ";\n";
            };
            // For a domain {2, 2, 3} and index 10, the matrix part is 10 % 6 = 4 and the batch
            // part 6. Position 4 is row 1, column 1, so the operand index is 6 + 1 * 2 + 1 = 9.
            line(base + "_matrix", logicalIndex + " % " + literal(rows * columns));
            // The batch start carries over unchanged because a matrix has the same number of
            // elements before and after the transpose.
            line(base + "_batch", logicalIndex + " - " + base + "_matrix");
            line(base + "_out_row", base + "_matrix / " + literal(columns));
            line(base + "_out_col", base + "_matrix % " + literal(columns));
            line(base, base + "_batch + " + base + "_out_col * " + literal(rows) + " + " + base + "_out_row");
            const auto [child, childType] = walkChild(current.lhs, base, dimsOf(current.lhs));
            value = castScalarExpr(child, childType, type);
            break;
        }
        case ExprOp::TAKE_ALONG_AXIS: {
            // The index operand has to be emitted first, since the source position is computed
            // from the value it yields. The data operand is then walked at that position over its
            // own dimensions.
            const std::string evaluation = "take_eval_idx" + walk;
            emitBroadcastOffsetForDomain(out, nodeDims, domainDims, logicalIndex, evaluation, indent, use32);
            const auto [indices, indicesType] = walkChild(current.rhs, evaluation, dimsOf(current.rhs));
            (void)indicesType;
            const std::string source =
                emitTakeAlongAxisSourceIndexForDomain(out, current, dimsOf(current.lhs), dimsOf(current.rhs), evaluation,
                                                      indices, "take_source_idx" + walk, indent);
            const auto [child, childType] = walkChild(current.lhs, source, dimsOf(current.lhs));
            value = castScalarExpr(child, childType, type);
            break;
        }
        case ExprOp::RAGGED_VALUEWISE_EXTENT: {
            // The extent node passes its lhs through at the same index and its rhs is not walked
            // here. The limit on active elements belongs to the loop around this code, not to the
            // value.
            const auto [child, childType] = walkChild(current.lhs, logicalIndex, domainDims);
            value = castScalarExpr(child, childType, type);
            break;
        }
        case ExprOp::ROPE:
            throw std::runtime_error(
                "Index-mapped fused transpose emission does not support nested RoPE; materialize one side first.");
        default: {
            // WHERE is the one ternary operation let through to the element-wise path. Any
            // operation without a case above and outside these groups is refused.
            if (!Expression::isUnaryOp(current.op) && !Expression::isBinaryOp(current.op) && current.op != ExprOp::WHERE)
                throw std::runtime_error("Unsupported op in index-mapped fused transpose emitter: " + opName(current.op));
            try {
                // Element-wise operands are read at the same index and domain as the node. The
                // callback writes an operand's definitions to the stream when it is asked for, so
                // they stand before this node's own line.
                value = emitElementwiseNodeValue(current, [&](uint32_t operand, DataType wanted) {
                    const auto [child, childType] = walkChild(operand, logicalIndex, domainDims);
                    return castScalarExpr(child, childType, wanted);
                });
            } catch (const std::runtime_error &failure) {
                // Only the element-wise emitter's unsupported-operation message is reworded to
                // name this emitter. Once reworded it no longer matches the second phrase, so
                // enclosing levels of the recursion rethrow it unchanged and the innermost
                // operation stays in the message.
                if (std::string(failure.what()).rfind("Unsupported ", 0) == 0 &&
                    std::string(failure.what()).find(" op in fused stage emitter") != std::string::npos)
                    throw std::runtime_error("Unsupported op in index-mapped fused transpose emitter: " +
                                             opName(current.op));
                throw;
            }
        }
    }
    // The definition is written last because its text names the variables that the cases above
    // have just declared.
    writeDefinition(out, indent, type, result, value);
    return result;
}

// Like the index-mapped walk, but it reuses values: a variable is named by node and suffix, and a
// name found in declared is not written again. The set is keyed by that name and not by the index
// text, so a step that moves to another index extends the suffix. The set must match the generated
// scope, since a constant from a closed block cannot be named later.
std::string emitScalarValueAtIndex(std::ostream &out, const PhysicalExpression &expr, uint32_t node,
                                   const std::string &index, const std::string &suffix, const std::string &indent,
                                   std::unordered_set<std::string> &declared, const SpecializedBroadcastGroup *group) {
    if (node >= expr.nodes.size())
        throw std::runtime_error("Node index out of range while emitting index-aware scalar value.");
    const ExprNode &current = expr.nodes[node];
    const DataType type = emittedScalarNodeValueDType(current);
    const std::string k = std::to_string(node);
    const std::string name = refWithSuffix(node, suffix);
    // Returning here avoids a second definition of the same constant in one scope, which would not
    // compile.
    if (declared.count(name) != 0)
        return name;
    double constant = 0;
    // A constant is returned as literal text and gets no variable, so callers must treat the
    // result as an expression and not as a name.
    if (foldsToConstant(expr, node, constant))
        return castScalarExpr(emitScalarFpLiteral(constant), DataType::FP32, type);
    const auto literal = [](uint64_t value) { return std::to_string(value) + "ULL"; };
    // The result is cast to this node's type, which suits operations that pass one operand
    // through. The element-wise case below casts to the type each operand is wanted in and so does
    // not use this helper.
    const auto walkChild = [&](uint32_t child, const std::string &childIndex, const std::string &childSuffix) {
        const std::string value =
            emitScalarValueAtIndex(out, expr, child, childIndex, childSuffix, indent, declared, group);
        return castScalarExpr(value, emittedScalarNodeValueDType(expr.nodes.at(child)), type);
    };
    std::string value;
    switch (current.op) {
        case ExprOp::IN:
            value = inputElementValue(
                expr, current,
                emitInputStorageIndexForLogicalIndex(out, group, current.input_slot, index, "_" + k + suffix, indent));
            break;
        case ExprOp::RIN:
        case ExprOp::TRIN:
            value = inputElementValue(expr, current, "");
            break;
        case ExprOp::RESHAPE:
        case ExprOp::UNSQ:
        case ExprOp::SQZ:
        case ExprOp::RAGGED_VALUEWISE_EXTENT:
            // These nodes keep the flat index, so the operand keeps the suffix too and can share a
            // variable already written for it.
            value = walkChild(current.lhs, index, suffix);
            break;
        case ExprOp::TAKE_ALONG_AXIS: {
            // A gather needs the shapes of both operands to locate its source element, and here
            // they come from the group alone. The other cases also run without one.
            if (group == nullptr)
                throw std::runtime_error("take_along_axis index-aware emission requires specialized broadcast shape metadata.");
            if (current.lhs >= group->nodeDims.size() || current.rhs >= group->nodeDims.size() ||
                group->nodeDims[current.lhs].empty() || group->nodeDims[current.rhs].empty())
                throw std::runtime_error("take_along_axis child node index out of range for specialized broadcast metadata.");
            // The indices and the gathered data are read at different positions, so they get the
            // suffixes _take_idx and _take. A node used in both is then written under two names.
            const std::string indices =
                emitScalarValueAtIndex(out, expr, current.rhs, index, suffix + "_take_idx", indent, declared, group);
            const std::string source = emitTakeAlongAxisSourceIndexForDomain(
                out, current, group->nodeDims[current.lhs], group->nodeDims[current.rhs], index, indices,
                "take_source_idx_" + k + suffix, indent);
            value = walkChild(current.lhs, source, suffix + "_take");
            break;
        }
        case ExprOp::VIEW: {
            if (current.view_dims.empty() || current.view_dims.size() != current.view_strides.size())
                throw std::runtime_error(
                    "Index-aware strided_view emission requires dimensions and strides with the same non-zero rank.");
            const std::string residual = "sv_residual_" + k + suffix, source = "sv_source_idx_" + k + suffix;
            // Splits the view index from the last axis forward and adds each coordinate times its
            // stride to the offset, in 64-bit arithmetic whatever type the incoming index has.
            out << indent << "unsigned long long " << residual << " = static_cast<unsigned long long>(" << index << ");\n";
            out << indent << "unsigned long long " << source << " = " << current.view_element_offset << "ULL;\n";
            for (size_t a = current.view_dims.size(); a-- > 0;) {
                const uint64_t extent = current.view_dims[a], stride = current.view_strides[a];
                if (extent == 0 || stride == 0)
                    throw std::runtime_error("Index-aware strided_view dimensions and strides must be non-zero.");
                const std::string coordinate = "sv_coord_" + k + "_" + std::to_string(a) + suffix;
                out << indent << "const unsigned long long " << coordinate << " = " << residual << " % " << extent
                    << "ULL;\n";
                out << indent << residual << " /= " << extent << "ULL;\n";
                out << indent << source << " += " << coordinate << " * " << stride << "ULL;\n";
            }
            // The operand is read at the source index, not at the index of the view, so the added
            // _sv keeps it apart from a direct read of the same node.
            value = walkChild(current.lhs, source, suffix + "_sv");
            break;
        }
        case ExprOp::VIEW_BWD: {
            // The source shape in fill_dims is only required to be present. The walk itself uses
            // the view's dimensions, strides and offset.
            if (current.view_dims.empty() || current.view_dims.size() != current.view_strides.size() ||
                current.fill_dims.empty() || current.lhs >= expr.nodes.size())
                throw std::runtime_error("Nested strided_view_backward requires source/view dimensions and strides.");
            ViewBackwardNames names{"nested_svbw_in_view_" + k + suffix, "nested_svbw_residual_" + k + suffix,
                                    "nested_svbw_linear_" + k + suffix,
                                    [&](uint64_t a) { return "nested_svbw_coord_" + k + "_" + std::to_string(a) + suffix; }};
            emitViewBackwardWalk(out, current, indent, index, names, "unsigned long long", literal, "0ULL",
                                 "Nested strided_view_backward dimensions and strides must be non-zero.");
            // The operand is laid out like the view, so it is read at the rebuilt view index,
            // under a suffix of its own.
            const std::string child = walkChild(current.lhs, names.linear, suffix + "_svbw");
            value = names.inView + " ? " + child + " : " + castScalarExpr("0.0f", DataType::FP32, type);
            break;
        }
        case ExprOp::TRANSPOSE:
            throw std::runtime_error("Nested transpose inside an index-aware scalar source is not supported; materialize "
                                     "the inner transpose first.");
        case ExprOp::ROPE:
            throw std::runtime_error(
                "Nested RoPE inside an index-aware scalar source is not supported; materialize the inner RoPE first.");
        default:
            if (!Expression::isUnaryOp(current.op) && !Expression::isBinaryOp(current.op) && current.op != ExprOp::WHERE)
                throw std::runtime_error("Unsupported op in index-aware scalar value emitter: " + opName(current.op));
            // Operands share the index and the suffix, so a node used twice, as in a product with
            // itself, is written once and named twice.
            value = emitElementwiseNodeValue(current, [&](uint32_t operand, DataType wanted) {
                const std::string child = emitScalarValueAtIndex(out, expr, operand, index, suffix, indent, declared, group);
                return castScalarExpr(child, emittedScalarNodeValueDType(expr.nodes.at(operand)), wanted);
            });
    }
    writeDefinition(out, indent, type, name, value);
    // The name is recorded only after its definition is in the stream, so a later lookup can rely
    // on the variable being declared earlier in the text.
    declared.insert(name);
    return name;
}

}  // namespace VexaImplementation
