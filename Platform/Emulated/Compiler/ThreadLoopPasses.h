// The passes that prepare loops over a block's threads for the optimiser, besides the block-loop
// pass itself; BlockLoopPass.cpp registers them.
#pragma once

#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/PassManager.h"

namespace VexaCompiler {

/// The functions holding thread loops: KernelRegistrationDetail::threadLoop<...> and threadLoopOf<...>,
/// into which the former may have been inlined.
inline bool holdsThreadLoop(const llvm::Function &function) {
    const llvm::StringRef name = function.getName();
    return name.startswith("_ZN13VexaEmulation24KernelRegistrationDetail10threadLoopI") ||
           name.startswith("_ZN13VexaEmulation24KernelRegistrationDetail12threadLoopOfI");
}

/// VEXA_BLOCK_LOOP_PASS_VERBOSE=1 at compile time names each kernel and what became of it.
bool verboseKernelReport();

/// Whether `kernel` may reach an engine call and shows nothing (an indirect call, __activemask, ...)
/// that would keep the block-loop pass from making it resumable (Note [Resumable kernel bodies] in
/// BlockLoopPass.cpp). Judged on the IR as it stands.
bool mayBecomeResumable(llvm::Function &kernel);

/// Tells the optimiser that device code's memory accesses do not touch the CUDA built-in variables
/// (Note [Built-in variables alias nothing] in BuiltinAliasPass.cpp).
class BuiltinAliasPass : public llvm::PassInfoMixin<BuiltinAliasPass> {
public:
    llvm::PreservedAnalyses run(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);
};

/// Marks each thread loop's call of its kernel to be inlined (Note [Kernels inlined into their thread
/// loops] in ThreadLoopInlinePass.cpp).
class ThreadLoopInlinePass : public llvm::PassInfoMixin<ThreadLoopInlinePass> {
public:
    llvm::PreservedAnalyses run(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);
};

/// Marks the loads and stores of `function` that do not access a built-in, among them those made
/// after the pass above ran, as touching none (when the function reads built-ins at all).
void markAccessesOutsideBuiltins(llvm::Function &function);

/// Whether `instruction` accesses a built-in (its address is based on one).
bool accessesBuiltin(const llvm::Instruction &instruction);

/// Whether `instruction` is marked as touching no built-in (by any copy of the built-ins' scope).
bool isMarkedOutsideBuiltins(const llvm::Instruction &instruction);

/// Makes the copies of the built-ins' scope in `function` one (Note [One scope for the built-ins] in
/// BuiltinAliasPass.cpp); true when it changed anything.
bool unifyBuiltinScopes(llvm::Function &function);

/// Takes the accesses of built-ins out of the parallel access groups of `function`'s loops: the loop
/// over a block's threads writes threadIdx and the current thread for every thread, so those accesses
/// depend on the other iterations (Note [Threads of a thread loop are independent] in
/// VexaEmulation/KernelRegistration.h). A loop that keeps one is no longer annotated as parallel.
bool orderBuiltinAccessesAcrossThreads(llvm::Function &function);

/// Splits the loops over a block's threads at the thread their kernel's bounds test changes its
/// answer (Note [Splitting thread loops at the bounds test] in ThreadLoopSplitPass.cpp).
class ThreadLoopSplitPass : public llvm::PassInfoMixin<ThreadLoopSplitPass> {
public:
    llvm::PreservedAnalyses run(llvm::Function &function, llvm::FunctionAnalysisManager &analyses);
};

/// Splits the loops over a block's threads where the row of a broadcast operand changes (Note
/// [Splitting thread loops at row boundaries] in ThreadLoopRowSplitPass.cpp).
class ThreadLoopRowSplitPass : public llvm::PassInfoMixin<ThreadLoopRowSplitPass> {
public:
    llvm::PreservedAnalyses run(llvm::Function &function, llvm::FunctionAnalysisManager &analyses);
};

/// Offers the innermost loops of `function` that have the shape the splits of thread loops need (a
/// single latch, the only exit besides traps, leading to a block of its own, and a trip count known
/// before the loop), in LCSSA form, to `trySplit(loop, evolution, exit, latchCount)`, where `exit` is
/// the latch's exit and `latchCount` the times the backedge is taken; it returns whether it split
/// the loop. After each split the loops are taken afresh. True when anything changed.
using ThreadLoopSplitter =
    llvm::function_ref<bool(llvm::Loop &, llvm::ScalarEvolution &, llvm::BasicBlock *exit, const llvm::SCEV *latchCount)>;
bool splitInnermostLoops(llvm::Function &function, llvm::FunctionAnalysisManager &analyses, ThreadLoopSplitter trySplit);

}  // namespace VexaCompiler
