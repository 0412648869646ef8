// Packing strided operands of dense library stages (Note [Strided operands of dense library stages]).
#include "Utilities/Expression/StampedEquation/DenseOperandStaging.h"

#include "Utilities/TensorOperations/Copy/StridedCopy.h"

namespace VexaImplementation {

DenseOperandStaging::DenseOperandStaging(const Tensor &operand) : source(operand) {
    if (!operand.uninitialized() && !operand.isDenseContiguous())
        staged = Tensor(operand.getPlacement(), TensorDescriptor(operand.getDataType(), operand.getDimensions()));
}

void DenseOperandStaging::refresh(Stream &stream) const {
    if (staged.has_value())
        materializeTensorViewAsync(source, *staged, stream);
}

}  // namespace VexaImplementation
