// The demo's fused expression: built with the expression builders, compiled to fused kernels, stamped
// onto GPU tensors and run, with what was compiled printed and the result checked.
#pragma once

void fusedExpressionDemo();
