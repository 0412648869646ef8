// Tells the optimiser that device code's memory accesses do not touch the CUDA built-in variables
// (Note [Built-in variables alias nothing] in BuiltinAliasPass.cpp).
#pragma once

#include "llvm/IR/PassManager.h"

namespace VexaCompiler {

class BuiltinAliasPass : public llvm::PassInfoMixin<BuiltinAliasPass> {
public:
    llvm::PreservedAnalyses run(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);
    static bool isRequired() { return false; }
};

}  // namespace VexaCompiler
