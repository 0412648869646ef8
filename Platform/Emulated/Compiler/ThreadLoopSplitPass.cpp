// Note [Splitting thread loops at the bounds test]
// A kernel without barriers runs as a loop over its block's threads (Note [Thread loops of known
// kernels] in VexaEmulation/KernelRegistration.h), and most such kernels start with a bounds test:
// `if (i < n) out[i] = ...` or `if (i >= n) return;`, with i = blockIdx.x * blockDim.x + threadIdx.x.
// Vectorised as it stands, the loop evaluates the test per lane and makes every load and store a
// masked one, which on the processors this runs on is slower than the scalar loop. But the test's
// answer changes at most once over the loop: i grows by one per thread and cannot wrap, so the test
// holds for the first T threads and fails for the rest, and T is known before the loop starts.
// This pass splits such a loop there: a copy runs the first min(T, trip count) iterations with the
// test replaced by its answer, then the loop itself runs the rest with the opposite answer. Both are
// then free of the test; the first is the one that does the work, and it vectorises without masks.
// The iterations run in their original order, so nothing a kernel does changes but the branch.
//
// The copy gets the loop's hints under an identity of its own: among them is the mark that its threads
// are independent (Note [Threads of a thread loop are independent] in KernelRegistration.h), which
// lets the vectoriser take it without proving the kernel's pointers apart. That mark comes from a
// loop hint that also asks for vectorisation; the pass takes the request back from every loop of a
// thread-loop function, so that the cost model decides, as it does for any loop: forced, the
// vectoriser would widen loops whose masked or scalarised accesses cost more than the scalar loop.
// The mark is true of the kernel's own accesses, not of the loop's stores of threadIdx and the
// current thread, which every iteration makes to the same place: the pass takes every access of a
// built-in out of the group first. Where such a store is still in the loop at this point (a kernel
// whose accesses may touch it, or whose faults must name their thread), the loop stays unmarked.
//
// Which loops: the innermost loops of the thread-loop functions only (kernels' own loops keep their
// shape), with a single latch that is the only exit besides traps (blocks that end in unreachable;
// the alignment checks), a computable trip count, and a test `icmp ult/slt/uge/sge` between an
// induction {C,+,1} that provably does not wrap (nuw for unsigned, nsw for signed tests) and a
// loop-invariant bound.
#include "ThreadLoopPasses.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Analysis/AssumptionCache.h"
#include "llvm/Analysis/InstructionSimplify.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/Analysis/ScalarEvolutionExpressions.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Operator.h"
#include "llvm/Transforms/Utils/Cloning.h"
#include "llvm/Transforms/Utils/Local.h"
#include "llvm/Transforms/Utils/LoopSimplify.h"
#include "llvm/Transforms/Utils/LoopUtils.h"
#include "llvm/Transforms/Utils/ScalarEvolutionExpander.h"
#include "llvm/Transforms/Utils/ValueMapper.h"

using namespace llvm;

namespace VexaCompiler {
namespace {

/// Marks the test left in the loop after a split, so that it is split only once.
constexpr char splitTestKind[] = "vexa.thread.split";

/// A bounds test of a loop: `induction < bound` (or its negation), true for a prefix of iterations.
struct BoundsTest {
    BranchInst *branch = nullptr;
    /// The value compared, and its evolution over the loop.
    Value *inductionValue = nullptr;
    const SCEVAddRecExpr *induction = nullptr;
    Value *bound = nullptr;
    bool isSigned = false;
    /// The branch condition's value over the prefix; the opposite holds after it.
    bool prefixValue = true;
};

bool findBoundsTest(Loop &loop, ScalarEvolution &evolution, BoundsTest &test) {
    for (BasicBlock *block : loop.blocks()) {
        if (block == loop.getLoopLatch()) continue;
        auto *branch = dyn_cast<BranchInst>(block->getTerminator());
        if (branch == nullptr || !branch->isConditional() || branch->getMetadata(splitTestKind) != nullptr) continue;
        auto *compare = dyn_cast<ICmpInst>(branch->getCondition());
        if (compare == nullptr || !compare->getOperand(0)->getType()->isIntegerTy()) continue;
        Value *left = compare->getOperand(0);
        Value *right = compare->getOperand(1);
        ICmpInst::Predicate predicate = compare->getPredicate();
        if (!isa<SCEVAddRecExpr>(evolution.getSCEV(left))) {
            std::swap(left, right);
            predicate = ICmpInst::getSwappedPredicate(predicate);
        }
        const auto *induction = dyn_cast<SCEVAddRecExpr>(evolution.getSCEV(left));
        if (induction == nullptr || induction->getLoop() != &loop || !induction->isAffine() ||
            !induction->getStepRecurrence(evolution)->isOne() || !loop.isLoopInvariant(right) ||
            !isSafeToExpandAt(induction->getStart(), loop.getLoopPreheader()->getTerminator(), evolution))
            continue;
        bool isSigned = false;
        bool prefixValue = true;
        switch (predicate) {
        case ICmpInst::ICMP_ULT: break;
        case ICmpInst::ICMP_UGE: prefixValue = false; break;
        case ICmpInst::ICMP_SLT: isSigned = true; break;
        case ICmpInst::ICMP_SGE: isSigned = true, prefixValue = false; break;
        default: continue;
        }
        test = BoundsTest{branch, left, induction, right, isSigned, prefixValue};
        return true;
    }
    return false;
}

/// True when `loop` has the shape the split needs; `exit` is its latch's exit, `latchCount` the times
/// its backedge is taken.
bool isSplittable(Loop &loop, ScalarEvolution &evolution, BasicBlock *&exit, const SCEV *&latchCount) {
    if (!loop.isInnermost() || !loop.isLoopSimplifyForm()) return false;
    BasicBlock *latch = loop.getLoopLatch();
    auto *latchBranch = dyn_cast<BranchInst>(latch->getTerminator());
    if (latchBranch == nullptr || !latchBranch->isConditional()) return false;
    exit = nullptr;
    SmallVector<BasicBlock *, 4> exitingBlocks;
    loop.getExitingBlocks(exitingBlocks);
    for (BasicBlock *exiting : exitingBlocks) {
        for (BasicBlock *successor : successors(exiting)) {
            if (loop.contains(successor)) continue;
            if (exiting == latch) {
                exit = successor;
                continue;
            }
            // Leaving through a trap needs no value of the loop and ends the kernel in either copy at
            // the same iteration.
            if (!isa<UnreachableInst>(successor->getTerminator()) || isa<PHINode>(successor->front())) return false;
        }
    }
    if (exit == nullptr || exit->getSinglePredecessor() != latch) return false;
    latchCount = evolution.getExitCount(&loop, latch);
    return !isa<SCEVCouldNotCompute>(latchCount) && latchCount->getType()->isIntegerTy() &&
           evolution.isLoopInvariant(latchCount, &loop) &&
           isSafeToExpandAt(latchCount, loop.getLoopPreheader()->getTerminator(), evolution);
}

/// Splits `loop` at `test` (see the note). The copy, entered first, runs iterations [0, prefix) with
/// prefix = min(T, trip count), or none when the induction might wrap; the loop itself runs
/// [prefix, trip count) when that is not empty.
void split(Loop &loop, const BoundsTest &test, BasicBlock *exit, const SCEV *latchCount, ScalarEvolution &evolution) {
    BasicBlock *preheader = loop.getLoopPreheader();
    BasicBlock *header = loop.getHeader();
    BasicBlock *latch = loop.getLoopLatch();
    Function &function = *header->getParent();
    LLVMContext &context = function.getContext();
    const DataLayout &layout = function.getParent()->getDataLayout();

    // In the preheader: T, the iterations over which the test gives its prefix value, and the last
    // iteration of the copy.
    SCEVExpander expander(evolution, layout, "thread.split");
    IRBuilder<> builder(preheader->getTerminator());
    Type *testType = test.bound->getType();
    Value *start = expander.expandCodeFor(test.induction->getStart(), testType, preheader->getTerminator());
    Value *count = expander.expandCodeFor(latchCount, latchCount->getType(), preheader->getTerminator());
    const unsigned testWidth = testType->getIntegerBitWidth();
    const unsigned width = std::max(testWidth, latchCount->getType()->getIntegerBitWidth());
    Type *countType = IntegerType::get(context, width);
    count = builder.CreateZExt(count, countType);
    // The induction must not wrap over the loop, or the test's answer could change more than once:
    // its last value, start + count, must fit the test's type (in the test's signedness).
    Value *wideStart = test.isSigned ? builder.CreateSExt(start, countType) : builder.CreateZExt(start, countType);
    Value *last = builder.CreateBinaryIntrinsic(test.isSigned ? Intrinsic::sadd_with_overflow : Intrinsic::uadd_with_overflow,
                                                wideStart, count);
    const APInt most = test.isSigned ? APInt::getSignedMaxValue(testWidth) : APInt::getMaxValue(testWidth);
    Value *lastFits = test.isSigned ? builder.CreateICmpSLE(builder.CreateExtractValue(last, 0), ConstantInt::get(countType, most.sext(width)))
                                    : builder.CreateICmpULE(builder.CreateExtractValue(last, 0), ConstantInt::get(countType, most.zext(width)));
    Value *noWrap = builder.CreateAnd(builder.CreateNot(builder.CreateExtractValue(last, 1)), lastFits);
    if (test.isSigned) noWrap = builder.CreateAnd(noWrap, builder.CreateICmpSGE(count, ConstantInt::get(countType, 0)));
    Value *startsBelow = test.isSigned ? builder.CreateICmpSLT(start, test.bound) : builder.CreateICmpULT(start, test.bound);
    Value *prefixLength = builder.CreateSelect(builder.CreateAnd(noWrap, startsBelow), builder.CreateSub(test.bound, start),
                                               ConstantInt::get(testType, 0));
    prefixLength = builder.CreateZExt(prefixLength, countType);
    Value *hasPrefix = builder.CreateICmpNE(prefixLength, ConstantInt::get(countType, 0));
    // The rest is not empty when the prefix does not reach past the last iteration (`count`, the
    // backedges taken, is the last iteration's number): then the copy ends at prefix - 1.
    Value *hasRest = builder.CreateICmpULE(prefixLength, count);
    Value *copyLast = builder.CreateSelect(hasRest, builder.CreateSub(prefixLength, ConstantInt::get(countType, 1)), count);

    // The copy of the loop's blocks.
    ValueToValueMapTy map;
    SmallVector<BasicBlock *, 16> copies;
    for (BasicBlock *block : loop.blocks()) {
        BasicBlock *copy = CloneBasicBlock(block, map, ".prefix", &function);
        map[block] = copy;
        copies.push_back(copy);
    }
    remapInstructionsInBlocks(copies, map);
    auto copyOf = [&](Value *value) -> Value * {
        auto found = map.find(value);
        return found == map.end() ? value : static_cast<Value *>(found->second);
    };
    auto *copyHeader = cast<BasicBlock>(copyOf(header));
    auto *copyLatch = cast<BasicBlock>(copyOf(latch));

    BasicBlock *copyEntry = BasicBlock::Create(context, "thread.split.prefix", &function, copyHeader);
    BasicBlock *copyExit = BasicBlock::Create(context, "thread.split.prefix.end", &function, header);
    BasicBlock *restEntry = BasicBlock::Create(context, "thread.split.rest", &function, header);

    // preheader -> copy (when the prefix is not empty) or the rest.
    preheader->getTerminator()->eraseFromParent();
    BranchInst::Create(copyEntry, restEntry, hasPrefix, preheader);
    BranchInst::Create(copyHeader, copyEntry);

    // The copy counts its own iterations and leaves after `copyLast`.
    PHINode *iteration = PHINode::Create(countType, 2, "thread.split.iteration", &copyHeader->front());
    for (PHINode &phi : copyHeader->phis()) {
        if (&phi == iteration) continue;
        const int fromPreheader = phi.getBasicBlockIndex(preheader);
        phi.setIncomingBlock(fromPreheader, copyEntry);
    }
    Instruction *copyLatchBranch = copyLatch->getTerminator();
    IRBuilder<> latchBuilder(copyLatchBranch);
    Value *nextIteration = latchBuilder.CreateAdd(iteration, ConstantInt::get(countType, 1));
    Value *copyDone = latchBuilder.CreateICmpEQ(iteration, copyLast);
    BranchInst *copyLatchTest = BranchInst::Create(copyExit, copyHeader, copyDone, copyLatch);
    if (MDNode *hints = loop.getLoopID())
        copyLatchTest->setMetadata(LLVMContext::MD_loop, makePostTransformationMetadata(context, hints, {}, {}));
    copyLatchBranch->eraseFromParent();
    iteration->addIncoming(ConstantInt::get(countType, 0), copyEntry);
    iteration->addIncoming(nextIteration, copyLatch);
    // In the copy the induction is start + iteration and cannot wrap: a counter of its own that says
    // so (nuw, nsw for a signed test) takes its place. Widened as an address offset, the kernel's index
    // then stays an induction, and its accesses are seen as consecutive rather than as gathers.
    PHINode *inductionCopy = PHINode::Create(testType, 2, "thread.split.induction", &copyHeader->front());
    latchBuilder.SetInsertPoint(copyLatchTest);
    auto *nextInduction = cast<BinaryOperator>(latchBuilder.CreateAdd(inductionCopy, ConstantInt::get(testType, 1)));
    if (test.isSigned)
        nextInduction->setHasNoSignedWrap(true);
    else
        nextInduction->setHasNoUnsignedWrap(true);
    inductionCopy->addIncoming(start, copyEntry);
    inductionCopy->addIncoming(nextInduction, copyLatch);
    copyOf(test.inductionValue)->replaceAllUsesWith(inductionCopy);
    BranchInst::Create(restEntry, exit, hasRest, copyExit);

    // The rest starts where the copy stopped, or where the loop started when the copy did not run.
    for (PHINode &phi : header->phis()) {
        PHINode *resume = PHINode::Create(phi.getType(), 2, phi.getName() + ".resume", restEntry);
        resume->addIncoming(phi.getIncomingValueForBlock(preheader), preheader);
        resume->addIncoming(copyOf(phi.getIncomingValueForBlock(latch)), copyExit);
        phi.setIncomingBlock(phi.getBasicBlockIndex(preheader), restEntry);
        phi.setIncomingValue(phi.getBasicBlockIndex(restEntry), resume);
    }
    BranchInst::Create(header, restEntry);

    // After the copy ran every iteration, the exit sees the copy's values (the loop is in LCSSA form,
    // so the exit's phis are the only uses of its values after it).
    for (PHINode &phi : exit->phis()) phi.addIncoming(copyOf(phi.getIncomingValueForBlock(latch)), copyExit);

    // The copy knows the test's answer. The loop itself keeps the test: it also runs every iteration
    // when the induction might wrap. It runs few iterations (the threads past the bound) and is not
    // worth vectorising.
    // The copy's branch goes straight to its answer: a branch on a constant would still leave the code
    // under it conditional to the vectoriser, which would then mask its loads and stores.
    auto *copyTest = cast<BranchInst>(copyOf(test.branch));
    BasicBlock *taken = copyTest->getSuccessor(test.prefixValue ? 0 : 1);
    BasicBlock *skipped = copyTest->getSuccessor(test.prefixValue ? 1 : 0);
    // (Both ways may lead to one block, whose phis then have an entry for each: one goes.)
    skipped->removePredecessor(copyTest->getParent(), /*KeepOneInputPHIs=*/skipped == taken);
    BranchInst::Create(taken, copyTest);
    copyTest->eraseFromParent();
    // The side the copy never takes may now be unreachable there: its blocks go (another split
    // would clone the copy's blocks, and phis naming a block left behind would not fit the clone).
    removeUnreachableBlocks(function);
    test.branch->setMetadata(splitTestKind, MDNode::get(context, {}));
    addStringMetadataToLoop(&loop, "llvm.loop.isvectorized", 1);
}

/// True when `load` reads the thread loop's flag: a byte behind the `attached` member (the first) of
/// the state the loop runs with.
bool readsAttachedFlag(const LoadInst &load) {
    const auto *pointer = dyn_cast<LoadInst>(load.getPointerOperand());
    const auto *member = pointer != nullptr ? dyn_cast<GEPOperator>(pointer->getPointerOperand()) : nullptr;
    const auto *state = member != nullptr ? dyn_cast<StructType>(member->getSourceElementType()) : nullptr;
    return state != nullptr && state->hasName() && state->getName() == "struct.VexaEmulation::ThreadLoopState" &&
           member->hasAllZeroIndices() && load.getType()->isIntegerTy(8);
}

/// Where the thread loop's code calls nothing but intrinsics, no thread can call into the engine, the
/// only code that clears the flag: its every read gives the value it had on entry, true. (The
/// compiler cannot see this itself where a kernel's stores carry no type, the parts of a float4
/// store say, or where hoisting a read out of the loop dropped what set it apart from them; the read
/// then stays, and with it an exit that keeps the loop from vectorising.) The branches it decided are
/// folded.
bool settleAttachedFlag(Function &function) {
    SmallVector<LoadInst *, 4> reads;
    for (Instruction &instruction : instructions(function)) {
        if (const auto *call = dyn_cast<CallBase>(&instruction); call != nullptr && !isa<IntrinsicInst>(call)) return false;
        if (auto *load = dyn_cast<LoadInst>(&instruction); load != nullptr && readsAttachedFlag(*load)) reads.push_back(load);
    }
    if (reads.empty()) return false;
    const DataLayout &layout = function.getParent()->getDataLayout();
    for (LoadInst *read : reads) {
        read->replaceAllUsesWith(ConstantInt::get(read->getType(), 1));
        read->eraseFromParent();
    }
    // The value may have been carried from thread to thread in phis (the reads merged, or moved out of
    // the loop): a phi whose every incoming value is 1 or such a phi is 1 itself.
    SmallPtrSet<PHINode *, 8> ones;
    for (Instruction &instruction : instructions(function))
        if (auto *phi = dyn_cast<PHINode>(&instruction); phi != nullptr && phi->getType()->isIntegerTy(8)) ones.insert(phi);
    for (bool shrunk = true; shrunk;) {
        shrunk = false;
        for (PHINode *phi : SmallVector<PHINode *, 8>(ones.begin(), ones.end())) {
            const bool allOnes = all_of(phi->incoming_values(), [&](const Value *value) {
                const auto *constant = dyn_cast<ConstantInt>(value);
                const auto *other = dyn_cast<PHINode>(value);
                return (constant != nullptr && constant->isOne()) || (other != nullptr && ones.contains(other));
            });
            if (!allOnes) ones.erase(phi), shrunk = true;
        }
    }
    for (PHINode *phi : ones) phi->replaceAllUsesWith(ConstantInt::get(phi->getType(), 1));
    // Fold what the constant decides, then the branches on it.
    bool folded = true;
    while (folded) {
        folded = false;
        for (Instruction &instruction : make_early_inc_range(instructions(function))) {
            if (instruction.isTerminator() || instruction.use_empty()) continue;
            if (Value *value = SimplifyInstruction(&instruction, SimplifyQuery(layout))) {
                instruction.replaceAllUsesWith(value);
                folded = true;
            }
        }
    }
    for (BasicBlock &block : function) ConstantFoldTerminator(&block, /*DeleteDeadConditions=*/true);
    removeUnreachableBlocks(function);
    return true;
}

/// Takes back the request to vectorise that came with the mark of independent threads (see the note).
bool dropVectorizeRequests(LoopInfo &loops) {
    bool changed = false;
    for (Loop *loop : loops.getLoopsInPreorder()) {
        MDNode *hints = loop->getLoopID();
        if (hints == nullptr || findOptionMDForLoopID(hints, "llvm.loop.parallel_accesses") == nullptr ||
            findOptionMDForLoopID(hints, "llvm.loop.vectorize.enable") == nullptr)
            continue;
        loop->setLoopID(makePostTransformationMetadata(loop->getHeader()->getContext(), hints,
                                                       {"llvm.loop.vectorize.enable"}, {}));
        changed = true;
    }
    return changed;
}

}  // namespace

PreservedAnalyses ThreadLoopSplitPass::run(Function &function, FunctionAnalysisManager &analyses) {
    if (!holdsThreadLoop(function)) return PreservedAnalyses::all();
    bool changed = settleAttachedFlag(function);
    // Its folding changed the control flow the cached analyses describe.
    if (changed) analyses.invalidate(function, PreservedAnalyses::none());
    changed |= orderBuiltinAccessesAcrossThreads(function);
    changed |= dropVectorizeRequests(analyses.getResult<LoopAnalysis>(function));
    // Each split changes the function's loops; take them afresh until none is left to split (every
    // split removes the test from both copies, so this ends).
    for (int round = 0; round < 8; ++round) {
        auto &loops = analyses.getResult<LoopAnalysis>(function);
        auto &dominators = analyses.getResult<DominatorTreeAnalysis>(function);
        auto &evolution = analyses.getResult<ScalarEvolutionAnalysis>(function);
        auto &assumptions = analyses.getResult<AssumptionAnalysis>(function);
        bool splitOne = false;
        for (Loop *loop : loops.getLoopsInPreorder()) {
            if (!loop->isInnermost()) continue;
            // The split needs a preheader and an exit of the latch's own, and the exit's phis as the only
            // uses of the loop's values after it.
            if (!loop->isLoopSimplifyForm()) changed |= simplifyLoop(loop, &dominators, &loops, &evolution, &assumptions, nullptr, false);
            if (!loop->isLCSSAForm(dominators)) changed |= formLCSSA(*loop, dominators, &loops, &evolution);
            BasicBlock *exit = nullptr;
            const SCEV *latchCount = nullptr;
            BoundsTest test;
            if (!isSplittable(*loop, evolution, exit, latchCount) || !findBoundsTest(*loop, evolution, test)) continue;
            split(*loop, test, exit, latchCount, evolution);
            splitOne = true;
            break;
        }
        if (!splitOne) break;
        changed = true;
        analyses.invalidate(function, PreservedAnalyses::none());
    }
    return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
}

}  // namespace VexaCompiler
