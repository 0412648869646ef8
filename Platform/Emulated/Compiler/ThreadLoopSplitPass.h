// Splits the loops over a block's threads at the thread their kernel's bounds test changes its answer
// (Note [Splitting thread loops at the bounds test] in ThreadLoopSplitPass.cpp).
#pragma once

#include "llvm/IR/PassManager.h"

namespace VexaCompiler {

class ThreadLoopSplitPass : public llvm::PassInfoMixin<ThreadLoopSplitPass> {
public:
    llvm::PreservedAnalyses run(llvm::Function &function, llvm::FunctionAnalysisManager &analyses);
    static bool isRequired() { return false; }
};

}  // namespace VexaCompiler
