// Note [Splitting thread loops at row boundaries]
// An element-wise kernel over a [rows, cols] tensor with a broadcast operand finds its element's row
// and column from its linear index: `in[i / cols]` for an operand with one value per row,
// `in[i % cols]` for one with a value per column (`i >> 7` and `i & 127` for 128 columns). Over the
// loop of a block's threads (Note [Thread loops of known kernels] in
// VexaEmulation/KernelRegistration.h) the index grows by one per thread, but the vectoriser sees
// the row and the column as arbitrary functions of it, and reads both operands one lane at a time
// (a gather built from scalar loads): such a kernel took 0.6 to 1.3 ns per element on one thread,
// where a host loop over rows and columns takes a tenth of that.
// Yet the row changes only every `cols` threads, and between two changes the column grows by one per
// thread. This pass splits the loop there: an outer loop over segments of threads that share the
// quotient q = i / D, and inside it the loop itself, now running one segment, in which `i / D` is q
// (loop-invariant), `i % D` is i - q * D (an induction), and a division by a multiple m * D is q / m.
// Its accesses are then contiguous or loop-invariant, and it vectorises without gathers.
// The iterations run in their original order and each computes what it computed before: the loop's
// values pass from one segment to the next through the outer loop. A segment ends at the next
// multiple of D, at the loop's last iteration, or where the index would wrap round its type (there
// the quotient starts again from zero), whichever comes first.
//
// Which loops: the innermost loops of the thread-loop functions that carry the mark of independent
// threads and that no earlier split made a copy of its own left unvectorised (the threads past a
// bounds test, the chunk path of a float4 kernel: see Note [Splitting thread loops at the bounds
// test] in ThreadLoopSplitPass.cpp), with the shape that split needs (a single latch, the only exit
// besides traps, and a computable trip count). Which divisions: `udiv`, `lshr`, `urem` and `and`
// with a mask of low bits, of a value that grows by one per iteration, by a constant D. Where a loop
// divides by several such constants, the least one splits it, and the divisions by its multiples
// follow from the quotient; the others stay as they are. A loop is split once.
// A short row makes short segments, which start and end with iterations too few to fill the vector
// loop: from rows of `shortestSplitRow` threads on, the gathers saved pay for them. (One thread, a
// [256, 16] row select: 0.53 ns per element split, 0.34 as it was; [256, 32]: 0.20 against 0.31;
// [256, 128]: 0.21 against 0.34, a bias add and ReLU there 0.22 against 0.42; [32, 784]: 0.16
// against 0.44.)
#include "ThreadLoopPasses.h"

#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/Analysis/ScalarEvolutionExpressions.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/PatternMatch.h"
#include "llvm/Transforms/Utils/Local.h"
#include "llvm/Transforms/Utils/LoopUtils.h"
#include "llvm/Transforms/Utils/ScalarEvolutionExpander.h"

using namespace llvm;
using namespace llvm::PatternMatch;

namespace VexaCompiler {
namespace {

/// The loop hint that marks a loop as split at its row boundaries, so that it is split only once.
constexpr char rowSplitHint[] = "vexa.loop.rows.split";

/// The shortest row worth a split (see the note).
constexpr uint64_t shortestSplitRow = 32;

/// A division of an index by a constant: its quotient or its remainder.
struct Division {
    Instruction *instruction = nullptr;
    bool remainder = false;
    uint64_t divisor = 0;
};

/// The divisions of one index, {start, +, 1} over the loop, that follow from its quotient by `rowLength`.
struct RowSplit {
    const SCEVAddRecExpr *index = nullptr;
    uint64_t rowLength = 0;
    SmallVector<Division, 8> divisions;
};

/// Whether `instruction` divides a scalar integer by a constant of at least 2; `dividend` is what it divides.
bool matchDivision(Instruction &instruction, Value *&dividend, Division &division) {
    auto *type = dyn_cast<IntegerType>(instruction.getType());
    if (type == nullptr || type->getBitWidth() > 64) return false;
    const APInt *constant = nullptr;
    division.instruction = &instruction;
    if (match(&instruction, m_UDiv(m_Value(dividend), m_APInt(constant)))) {
        division.remainder = false;
        division.divisor = constant->getZExtValue();
    } else if (match(&instruction, m_URem(m_Value(dividend), m_APInt(constant)))) {
        division.remainder = true;
        division.divisor = constant->getZExtValue();
    } else if (match(&instruction, m_LShr(m_Value(dividend), m_APInt(constant)))) {
        // A shift by the width or more is poison, and 2^63 is the largest divisor kept here.
        if (constant->uge(std::min(type->getBitWidth(), 64u))) return false;
        division.remainder = false;
        division.divisor = uint64_t(1) << constant->getZExtValue();
    } else if (match(&instruction, m_And(m_Value(dividend), m_APInt(constant)))) {
        // A mask of the low bits, 2^k - 1 with 0 < k < the width.
        if (constant->isAllOnes() || !(*constant + 1).isPowerOf2()) return false;
        division.remainder = true;
        division.divisor = constant->getZExtValue() + 1;
    } else {
        return false;
    }
    return division.divisor >= 2;
}

/// Finds the split of `loop` at row boundaries (see the note); false when it has none.
bool findRowSplit(Loop &loop, ScalarEvolution &evolution, RowSplit &split) {
    BasicBlock *preheader = loop.getLoopPreheader();
    SmallVector<std::pair<const SCEVAddRecExpr *, Division>, 8> found;
    for (BasicBlock *block : loop.blocks()) {
        for (Instruction &instruction : *block) {
            Value *dividend = nullptr;
            Division division;
            if (!matchDivision(instruction, dividend, division)) continue;
            const auto *index = dyn_cast<SCEVAddRecExpr>(evolution.getSCEV(dividend));
            if (index == nullptr || index->getLoop() != &loop || !index->isAffine() || !index->getStepRecurrence(evolution)->isOne() ||
                !isSafeToExpandAt(index->getStart(), preheader->getTerminator(), evolution))
                continue;
            found.emplace_back(index, division);
        }
    }
    for (const auto &[index, division] : found) {
        if (division.divisor < shortestSplitRow) continue;
        if (split.index == nullptr || division.divisor < split.rowLength) {
            split.index = index;
            split.rowLength = division.divisor;
        }
    }
    if (split.index == nullptr) return false;
    for (const auto &[index, division] : found)
        if (index == split.index && division.divisor % split.rowLength == 0) split.divisions.push_back(division);
    return true;
}

/// Splits `loop` into segments of iterations whose index shares its quotient by the row length
/// (see the note); `exit` is its latch's exit, `latchCount` the times its backedge is taken.
void splitAtRows(Loop &loop, const RowSplit &split, BasicBlock *exit, const SCEV *latchCount, ScalarEvolution &evolution) {
    BasicBlock *preheader = loop.getLoopPreheader();
    BasicBlock *header = loop.getHeader();
    BasicBlock *latch = loop.getLoopLatch();
    Function &function = *header->getParent();
    LLVMContext &context = function.getContext();

    auto *indexType = cast<IntegerType>(split.index->getType());
    const unsigned indexWidth = indexType->getBitWidth();
    const unsigned width = std::max(indexWidth, latchCount->getType()->getIntegerBitWidth());
    auto *countType = IntegerType::get(context, width);
    SCEVExpander expander(evolution, function.getParent()->getDataLayout(), "thread.rows");
    Value *count = expander.expandCodeFor(latchCount, latchCount->getType(), preheader->getTerminator());
    Value *start = expander.expandCodeFor(split.index->getStart(), indexType, preheader->getTerminator());
    IRBuilder<> builder(preheader->getTerminator());
    count = builder.CreateZExt(count, countType);

    // The outer loop: `segment` starts a segment at iteration `first`, `next` follows one.
    BasicBlock *segment = BasicBlock::Create(context, "thread.rows.segment", &function, header);
    BasicBlock *next = BasicBlock::Create(context, "thread.rows.next", &function, exit);
    preheader->getTerminator()->replaceSuccessorWith(header, segment);
    builder.SetInsertPoint(segment);
    PHINode *first = builder.CreatePHI(countType, 2, "thread.rows.first");
    // The index at `first`, its row and the row's first index.
    Value *index = builder.CreateAdd(start, builder.CreateZExtOrTrunc(first, indexType), "thread.rows.index");
    Value *row = builder.CreateUDiv(index, ConstantInt::get(indexType, split.rowLength), "thread.rows.row");
    Value *rowStart = builder.CreateNUWMul(row, ConstantInt::get(indexType, split.rowLength));
    // The segment's last iteration: the last of its row, the last before the index wraps, or the
    // loop's last, whichever comes first. Each distance is the count of further iterations, so none
    // overflows.
    Value *toRowEnd = builder.CreateSub(ConstantInt::get(indexType, split.rowLength - 1), builder.CreateSub(index, rowStart));
    Value *toWrap = builder.CreateNot(index);
    Value *further = builder.CreateBinaryIntrinsic(Intrinsic::umin, builder.CreateZExt(toRowEnd, countType),
                                                   builder.CreateZExt(toWrap, countType));
    further = builder.CreateBinaryIntrinsic(Intrinsic::umin, further, builder.CreateSub(count, first));
    Value *last = builder.CreateAdd(first, further, "thread.rows.last");
    BranchInst::Create(header, segment);

    // The loop runs one segment: it counts the iterations and leaves after `last`.
    PHINode *iteration = PHINode::Create(countType, 2, "thread.rows.iteration", &header->front());
    auto *latchBranch = cast<BranchInst>(latch->getTerminator());
    builder.SetInsertPoint(latchBranch);
    Value *nextIteration = builder.CreateAdd(iteration, ConstantInt::get(countType, 1));
    Value *segmentDone = builder.CreateICmpEQ(iteration, last);
    BranchInst *segmentLatch = builder.CreateCondBr(segmentDone, next, header);
    segmentLatch->setMetadata(LLVMContext::MD_loop, latchBranch->getMetadata(LLVMContext::MD_loop));
    Value *oldCondition = latchBranch->getCondition();
    latchBranch->eraseFromParent();
    RecursivelyDeleteTriviallyDeadInstructions(oldCondition);
    iteration->addIncoming(first, segment);
    iteration->addIncoming(nextIteration, latch);
    // The loop's own counters may now be dead; what is left passes from segment to segment.
    for (PHINode *phi : SmallVector<PHINode *, 8>(make_pointer_range(header->phis())))
        if (phi != iteration) RecursivelyDeleteDeadPHINode(phi);
    for (PHINode &phi : header->phis()) {
        if (&phi == iteration) continue;
        PHINode *carried = PHINode::Create(phi.getType(), 2, phi.getName() + ".carried", first);
        carried->addIncoming(phi.getIncomingValueForBlock(preheader), preheader);
        carried->addIncoming(phi.getIncomingValueForBlock(latch), next);
        const int fromPreheader = phi.getBasicBlockIndex(preheader);
        phi.setIncomingBlock(fromPreheader, segment);
        phi.setIncomingValue(fromPreheader, carried);
    }
    builder.SetInsertPoint(next);
    builder.CreateCondBr(builder.CreateICmpEQ(iteration, count), exit, segment);
    first->addIncoming(ConstantInt::get(countType, 0), preheader);
    first->addIncoming(nextIteration, next);
    // The loop is in LCSSA form: the exit's phis are the only uses of its values after it.
    for (PHINode &phi : exit->phis()) phi.setIncomingBlock(phi.getBasicBlockIndex(latch), next);

    // The divisions follow from the row: a quotient by m * D is row / m, a remainder the index less
    // that quotient's multiple.
    for (const Division &division : split.divisions) {
        const uint64_t factor = division.divisor / split.rowLength;
        builder.SetInsertPoint(segment->getTerminator());
        Value *quotient = factor == 1 ? row : builder.CreateUDiv(row, ConstantInt::get(indexType, factor));
        Value *replacement = quotient;
        if (division.remainder) {
            Value *multiple = builder.CreateNUWMul(quotient, ConstantInt::get(indexType, division.divisor));
            builder.SetInsertPoint(division.instruction);
            replacement = builder.CreateNUWSub(division.instruction->getOperand(0), multiple);
        }
        replacement->takeName(division.instruction);
        division.instruction->replaceAllUsesWith(replacement);
        division.instruction->eraseFromParent();
    }
    addStringMetadataToLoop(&loop, rowSplitHint);
}

/// Whether `loop` is a loop over a block's threads that this pass may split (see the note).
bool isCandidate(const Loop &loop) {
    MDNode *hints = loop.getLoopID();
    return hints != nullptr && loop.isInnermost() && findOptionMDForLoopID(hints, "llvm.loop.parallel_accesses") != nullptr &&
           findOptionMDForLoopID(hints, "llvm.loop.isvectorized") == nullptr && findOptionMDForLoopID(hints, rowSplitHint) == nullptr;
}

}  // namespace

PreservedAnalyses ThreadLoopRowSplitPass::run(Function &function, FunctionAnalysisManager &analyses) {
    if (!holdsThreadLoop(function)) return PreservedAnalyses::all();
    // A split loop is marked, and the outer loop it makes is no innermost one.
    const bool changed =
        splitInnermostLoops(function, analyses, [](Loop &loop, ScalarEvolution &evolution, BasicBlock *exit, const SCEV *latchCount) {
            RowSplit split;
            if (!isCandidate(loop) || !findRowSplit(loop, evolution, split)) return false;
            splitAtRows(loop, split, exit, latchCount, evolution);
            return true;
        });
    return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
}

}  // namespace VexaCompiler
