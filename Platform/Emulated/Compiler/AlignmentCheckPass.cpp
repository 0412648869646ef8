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
//
// Note [Alignment checks of element addresses]
// Most checked accesses are elements of an array, `p[i]`, and their check tests the low bits of the
// element's address. When the element's offset from p is a multiple of the alignment checked, those
// bits are p's own, so this pass tests p instead. The compiler cannot see that by itself (the offset
// is a variable), and it matters: a check of p alone does not change from one thread or iteration to
// the next, so it leaves the loops in kernels and over a block's threads, and where p is known to be
// aligned (the thread loop checks its pointer arguments once) it disappears. A kernel's own loops
// are then free to be vectorised.
#include "llvm/ADT/SmallVector.h"
#include "llvm/Analysis/ValueTracking.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DataLayout.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GetElementPtrTypeIterator.h"
#include "llvm/IR/Operator.h"
#include "llvm/IR/PatternMatch.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Intrinsics.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Support/KnownBits.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"

#include <algorithm>

using namespace llvm;

namespace {

// True when `pointer`'s low bits under `alignment` are not all zero; null when nothing is to check.
Value *misalignment(IRBuilder<> &builder, Value *pointer, MaybeAlign alignment) {
    if (!alignment || alignment->value() <= 1) return nullptr;
    Value *address = builder.CreatePtrToInt(pointer, builder.getInt64Ty());
    Value *low = builder.CreateAnd(address, builder.getInt64(alignment->value() - 1));
    return builder.CreateICmpNE(low, builder.getInt64(0));
}

/// True when every offset `gep` can add to its base is a multiple of `alignment` (a power of two).
bool offsetIsMultipleOf(const DataLayout &layout, GEPOperator &gep, uint64_t alignment) {
    for (gep_type_iterator step = gep_type_begin(gep), end = gep_type_end(gep); step != end; ++step) {
        if (StructType *structure = step.getStructTypeOrNull()) {
            const uint64_t field = cast<ConstantInt>(step.getOperand())->getZExtValue();
            if (layout.getStructLayout(structure)->getElementOffset(field) % alignment != 0) return false;
            continue;
        }
        const TypeSize size = layout.getTypeAllocSize(step.getIndexedType());
        if (size.isScalable()) return false;
        // Whatever the index, its step is a multiple when the element size times the power of two the
        // index is known to be a multiple of is (an index of 4 * i steps 16 bytes of floats).
        const unsigned indexZeros = std::min(computeKnownBits(step.getOperand(), layout).countMinTrailingZeros(), 32u);
        if ((size.getFixedSize() << indexZeros) % alignment != 0) return false;
    }
    return true;
}

/// The pointer whose low bits under `alignment` equal those of `pointer`: through casts and through
/// element offsets that are multiples of the alignment (Note [Alignment checks of element addresses]).
Value *alignmentBase(const DataLayout &layout, Value *pointer, uint64_t alignment) {
    for (;;) {
        if (auto *cast = dyn_cast<BitCastOperator>(pointer)) {
            pointer = cast->getOperand(0);
        } else if (auto *gep = dyn_cast<GEPOperator>(pointer); gep != nullptr && offsetIsMultipleOf(layout, *gep, alignment)) {
            pointer = gep->getPointerOperand();
        } else {
            return pointer;
        }
    }
}

/// Replaces, in `user`, each operand `ptrtoint(p)` by `ptrtoint(base of p)`, looking through ors
/// that have no other user (their low bits are those of their operands); true when one changed.
bool rewriteTestedAddresses(const DataLayout &layout, Instruction &user, uint64_t alignment) {
    bool changed = false;
    for (Use &operand : user.operands()) {
        if (auto *conversion = dyn_cast<PtrToIntOperator>(operand.get())) {
            Value *address = conversion->getPointerOperand();
            Value *base = alignmentBase(layout, address, alignment);
            if (base == address) continue;
            IRBuilder<> builder(&user);
            operand.set(builder.CreatePtrToInt(base, conversion->getType()));
            changed = true;
        } else if (auto *either = dyn_cast<BinaryOperator>(operand.get());
                   either != nullptr && either->getOpcode() == Instruction::Or && either->hasOneUse()) {
            changed |= rewriteTestedAddresses(layout, *either, alignment);
        }
    }
    return changed;
}

/// Rewrites each test `ptrtoint(p) & (2^k - 1)` to test the base of p instead (Note [Alignment checks
/// of element addresses]); true when one changed.
bool testBasesOfElementAddresses(Function &function) {
    using namespace PatternMatch;
    const DataLayout &layout = function.getParent()->getDataLayout();
    bool changed = false;
    for (Instruction &instruction : instructions(function)) {
        const APInt *mask = nullptr;
        if (!match(&instruction, m_And(m_Value(), m_APInt(mask)))) continue;
        if (!(*mask + 1).isPowerOf2() || mask->getActiveBits() > 12) continue;
        changed |= rewriteTestedAddresses(layout, instruction, mask->getZExtValue() + 1);
    }
    return changed;
}

/// The same rewrite later in the pipeline, once the indices' known bits show (a local index is a
/// value of its own only after the first simplifications), before the checks are folded together.
struct ElementAddressCheckPass : PassInfoMixin<ElementAddressCheckPass> {
    PreservedAnalyses run(Function &function, FunctionAnalysisManager &) {
        return testBasesOfElementAddresses(function) ? PreservedAnalyses::none() : PreservedAnalyses::all();
    }
};

struct AlignmentCheckPass : PassInfoMixin<AlignmentCheckPass> {
    PreservedAnalyses run(Function &function, FunctionAnalysisManager &) {
        bool changed = false;
        SmallVector<MemTransferInst *, 8> copies;
        for (Instruction &instruction : instructions(function)) {
            if (auto *copy = dyn_cast<MemTransferInst>(&instruction)) {
                if (copy->getMetadata(LLVMContext::MD_tbaa_struct) != nullptr) copies.push_back(copy);
            }
        }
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
        changed |= testBasesOfElementAddresses(function);
        return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
    }
};

}  // namespace

extern "C" LLVM_ATTRIBUTE_WEAK PassPluginLibraryInfo llvmGetPassPluginInfo() {
    return {LLVM_PLUGIN_API_VERSION, "VexaAlignmentCheckPass", "1", [](PassBuilder &builder) {
                builder.registerPipelineStartEPCallback([](ModulePassManager &passes, OptimizationLevel) {
                    passes.addPass(createModuleToFunctionPassAdaptor(AlignmentCheckPass()));
                });
                builder.registerPeepholeEPCallback([](FunctionPassManager &passes, OptimizationLevel) {
                    passes.addPass(ElementAddressCheckPass());
                });
            }};
}
