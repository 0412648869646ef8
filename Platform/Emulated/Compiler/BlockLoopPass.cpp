// The block-loop pass plugin of the emulated platform's kernel compiler (loaded by clang++ with
// -fpass-plugin). This version makes no kernel resumable: every query of a kernel's block-loop frame
// size folds to "unavailable", so each kernel keeps the thread-loop and fiber paths.
#include "llvm/ADT/SmallVector.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/PassManager.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"

using namespace llvm;

namespace {

// What the engine's vexaBlockLoopFrameBytes means when a kernel has no resumable body, and what a
// resumable run returns once the thread is done (never reached while no body is resumable).
constexpr uint64_t unavailableFrame = ~0u;
constexpr uint64_t finishedThread = ~0u;

bool isFrameQuery(const CallBase &call) {
    const Function *callee = call.getCalledFunction();
    return callee != nullptr && callee->getName() == "vexaBlockLoopFrameBytes";
}

bool isResumableRun(const CallBase &call) {
    const Function *callee = call.getCalledFunction();
    return callee != nullptr && callee->getName().startswith("_Z16vexaBlockLoopRun");
}

struct BlockLoopPass : PassInfoMixin<BlockLoopPass> {
    PreservedAnalyses run(Function &function, FunctionAnalysisManager &) {
        SmallVector<CallBase *, 4> replaced;
        for (Instruction &instruction : instructions(function)) {
            if (auto *call = dyn_cast<CallBase>(&instruction)) {
                if (isFrameQuery(*call) || isResumableRun(*call)) replaced.push_back(call);
            }
        }
        if (replaced.empty()) return PreservedAnalyses::all();
        bool changedBranches = false;
        for (CallBase *call : replaced) {
            const uint64_t value = isResumableRun(*call) ? finishedThread : unavailableFrame;
            // The resumable run is never defined: even where no later pass removes the dead call
            // (-O0), nothing may refer to it.
            call->replaceAllUsesWith(ConstantInt::get(call->getType(), value));
            if (auto *invoke = dyn_cast<InvokeInst>(call)) {
                // A constant cannot throw: go straight on to the normal destination.
                invoke->getUnwindDest()->removePredecessor(invoke->getParent());
                BranchInst::Create(invoke->getNormalDest(), invoke);
                changedBranches = true;
            }
            call->eraseFromParent();
        }
        if (changedBranches) return PreservedAnalyses::none();
        PreservedAnalyses preserved;
        preserved.preserveSet<CFGAnalyses>();
        return preserved;
    }
};

}  // namespace

extern "C" LLVM_ATTRIBUTE_WEAK PassPluginLibraryInfo llvmGetPassPluginInfo() {
    return {LLVM_PLUGIN_API_VERSION, "VexaBlockLoopPass", "1", [](PassBuilder &builder) {
                builder.registerVectorizerStartEPCallback(
                    [](FunctionPassManager &passes, OptimizationLevel) { passes.addPass(BlockLoopPass()); });
            }};
}
