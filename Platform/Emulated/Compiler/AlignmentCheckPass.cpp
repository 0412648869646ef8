// The alignment check of aggregate copies in emulated device code: a plugin clang++ loads
// (-fpass-plugin) beside the block-loop pass.
//
// Note [Alignment of aggregate copies]
// A GPU traps on a misaligned access, and so does emulated device code: the compiler's alignment
// check in trap mode guards every typed access, and the kernel engine reports the trap as
// cudaErrorMisalignedAddress. Clang's check covers scalar loads and stores but not the copy of a
// whole object (`float4 v = p[i];`), which it emits as a memory copy: on x86 that copy succeeds at
// any address, where a GPU would have trapped. This pass adds the check to those copies: clang marks
// them, and only them, with the layout of the copied type (!tbaa.struct, present when optimising), and
// their alignments are the type's. It runs at the start of the pipeline, before the copies become
// plain loads and stores.
#include "llvm/ADT/SmallVector.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Intrinsics.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"

using namespace llvm;

namespace {

// True when `pointer`'s low bits under `alignment` are not all zero; null when nothing is to check.
Value *misalignment(IRBuilder<> &builder, Value *pointer, MaybeAlign alignment) {
    if (!alignment || alignment->value() <= 1) return nullptr;
    Value *address = builder.CreatePtrToInt(pointer, builder.getInt64Ty());
    Value *low = builder.CreateAnd(address, builder.getInt64(alignment->value() - 1));
    return builder.CreateICmpNE(low, builder.getInt64(0));
}

struct AlignmentCheckPass : PassInfoMixin<AlignmentCheckPass> {
    PreservedAnalyses run(Function &function, FunctionAnalysisManager &) {
        SmallVector<MemTransferInst *, 8> copies;
        for (Instruction &instruction : instructions(function)) {
            if (auto *copy = dyn_cast<MemTransferInst>(&instruction)) {
                if (copy->getMetadata(LLVMContext::MD_tbaa_struct) != nullptr) copies.push_back(copy);
            }
        }
        bool changed = false;
        for (MemTransferInst *copy : copies) {
            IRBuilder<> builder(copy);
            Value *destination = misalignment(builder, copy->getRawDest(), copy->getDestAlign());
            Value *source = misalignment(builder, copy->getRawSource(), copy->getSourceAlign());
            Value *misaligned = destination && source ? builder.CreateOr(destination, source)
                                                      : (destination ? destination : source);
            if (misaligned == nullptr) continue;
            Instruction *trapAt = SplitBlockAndInsertIfThen(misaligned, copy, /*Unreachable=*/true);
            IRBuilder<> trapBuilder(trapAt);
            trapBuilder.CreateCall(Intrinsic::getDeclaration(function.getParent(), Intrinsic::trap));
            changed = true;
        }
        return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
    }
};

}  // namespace

extern "C" LLVM_ATTRIBUTE_WEAK PassPluginLibraryInfo llvmGetPassPluginInfo() {
    return {LLVM_PLUGIN_API_VERSION, "VexaAlignmentCheckPass", "1", [](PassBuilder &builder) {
                builder.registerPipelineStartEPCallback([](ModulePassManager &passes, OptimizationLevel) {
                    passes.addPass(createModuleToFunctionPassAdaptor(AlignmentCheckPass()));
                });
            }};
}
