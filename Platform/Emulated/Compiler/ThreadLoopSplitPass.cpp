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
// The copy is split again at its next such test, as a kernel over float4 chunks needs: after its
// bounds test, `if (numel - base >= 4 && chunk_aligned)` takes the whole chunk at once and a scalar
// tail takes the rest, and that test too holds for a prefix of the threads (numel - base shrinks by
// four per thread, and chunk_aligned holds for every thread or none). Its copy holds the chunk path
// alone: no tail lanes, no branches, and (below) no stores of the built-ins, and each thread's four
// lanes are packed into one vector by the straight-line vectoriser. That copy is kept from the loop
// vectoriser: widening it across threads (consecutive threads' chunks are consecutive memory) makes
// groups of four interleaved accesses, whose shuffles cost more than the wider arithmetic saves
// (Adam's fused update, one thread: 0.66 ns per element widened, 0.46 as packed chunks, 0.55 with
// the tail lanes in the loop). So the fused kernels give a thread eight fp32 elements as two float4s
// instead (Note [Two packets per thread] in Utilities/Expression/CudaSourceEmitter/
// WideScalarFlatKernel.cpp), which the straight-line vectoriser packs into one 256-bit vector: 0.23
// ns per element. The second float4's alignment checks leave such a copy through traps of its own,
// which loop simplification gives exit blocks that only branch to them. A test of an induction that
// moves by more than one per thread is taken for such a chunk test. The loop left after a split (the threads past the prefix: few when
// the copy runs, every one when it cannot) is not split again: that would copy it for little.
//
// Save in a chain of tests. A fused kernel with outputs of different sizes tests its one index
// against each size: `if (idx < 32) {...} if (idx < 2048) {...}`. Split at the first test, the loop
// left over runs the bulk of the threads (32 to 255 of each block) and keeps the other test, and
// runs scalar: 50 us for a step's kernel that takes 9 with the bulk vectorised. Where the loop's
// tests are two to four comparisons of one induction with constant bounds, their prefixes are
// ordered (a thread inside the one that ends first is inside every other), so the loop is split
// there. First a guard split: its copy runs every iteration where no test's induction can wrap over
// the loop, and the loop itself, its tests kept as above, runs them where one might; in the copy each
// test's answer changes exactly once, at its prefix length. The copy is then split at the test whose
// prefix ends first: that copy takes every test's prefix value, the loop left over the opposite of
// that test's answer, and it is split again at the next. A chain of k tests so makes k + 1 loops free
// of tests and the guard's one, each holding only the code of the sides its threads take, in the
// order the threads run. The loops left over of a chain are not kept from the vectoriser: any of
// them may run the bulk.
//
// The copy gets the loop's hints under an identity of its own: among them is the mark that its threads
// are independent (Note [Threads of a thread loop are independent] in KernelRegistration.h), which
// lets the vectoriser take it without proving the kernel's pointers apart. That mark comes from a
// loop hint that also asks for vectorisation; the pass takes the request back from every loop of a
// thread-loop function, so that the cost model decides, as it does for any loop: forced, the
// vectoriser would widen loops whose masked or scalarised accesses cost more than the scalar loop.
// The mark is true of the kernel's own accesses, not of the loop's stores of threadIdx and the
// current thread, which every iteration makes to the same place: the pass takes every access of a
// built-in out of the group first. Where such a store is still in the loop (the optimiser keeps it
// there while the loop may leave early, as the tail lanes of a float4 kernel may), a loop is not
// marked, and with seven pointers the vectoriser would need more run-time overlap checks than it
// makes. So where a copy, once free of its test, leaves only at its latch or through a trap and
// nothing else in it may read a built-in (its accesses are all marked as touching none, it calls
// nothing but intrinsics that touch no memory of a thread), the stores are made once after it with
// the last thread's values. A hardware fault or a trap in the copy then finds the engine's record
// naming an earlier thread, and the engine searches for the thread that faulted (Note [The thread of a fault in a thread loop]
// in Kernel/KernelLoopFaultThread.cpp).
//
// Which loops: the innermost loops of the thread-loop functions only (kernels' own loops keep their
// shape), with a single latch that is the only exit besides traps (blocks that end in unreachable,
// or only branch to one; the alignment checks) and a computable trip count. Which tests: a branch on a comparison
// (`icmp ult/ule/ugt/uge/slt/sle/sgt/sge`) between an induction {C,+,S} with S a power of two
// (either sign) and a loop-invariant bound, or on such comparisons joined by and/or/not with
// loop-invariant conditions. The length of the prefix is computed before the loop; a comparison
// whose induction might wrap over the loop (checked there: its last value must fit its type in its
// signedness) counts no iteration, and then only the loop itself runs.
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
#include "llvm/IR/PatternMatch.h"
#include "llvm/Transforms/Utils/Cloning.h"
#include "llvm/Transforms/Utils/Local.h"
#include "llvm/Transforms/Utils/LoopSimplify.h"
#include "llvm/Transforms/Utils/LoopUtils.h"
#include "llvm/Transforms/Utils/ScalarEvolutionExpander.h"
#include "llvm/Transforms/Utils/ValueMapper.h"

using namespace llvm;
using namespace llvm::PatternMatch;

namespace VexaCompiler {
namespace {

/// Marks the test left in the loop after a split, so that it is split only once.
constexpr char splitTestKind[] = "vexa.thread.split";
/// Marks the tests of a chain in the copy a guard split makes, where no induction wraps.
constexpr char chainTestKind[] = "vexa.thread.split.chain";

/// A comparison of an induction with a loop-invariant bound, `induction <pred> bound`, whose induction
/// moves by a power of two per iteration: as long as the induction does not wrap, its answer changes at
/// most once over the loop.
struct InductionTest {
    /// The value compared, and its evolution over the loop.
    Value *inductionValue = nullptr;
    const SCEVAddRecExpr *induction = nullptr;
    Value *bound = nullptr;
    bool isSigned = false;
    /// Whether the induction grows; log2 of its step's magnitude.
    bool grows = true;
    unsigned stepShift = 0;
    /// The prefix is `induction < limit` when it grows and `induction >= limit` when it shrinks, with
    /// limit = bound, or bound + 1 for the tests that include the bound (<=, >).
    bool limitPastBound = false;
    /// The comparison's value over the prefix; the opposite holds after it.
    bool prefixValue = true;
};

/// The branch a split is made at, whose condition is an induction test or several joined by and/or
/// (`full_chunk && chunk_aligned`), where some may be loop-invariant.
struct PrefixTest {
    BranchInst *branch = nullptr;
    /// The branch condition's value over the prefix.
    bool prefixValue = true;
    /// Its induction tests, by comparison.
    SmallDenseMap<Value *, InductionTest, 4> comparisons;
    /// The widest of the tests' types.
    unsigned widestTest = 0;
};

bool matchInductionTest(Loop &loop, ScalarEvolution &evolution, ICmpInst &compare, InductionTest &test) {
    if (!compare.getOperand(0)->getType()->isIntegerTy()) return false;
    Value *left = compare.getOperand(0);
    Value *right = compare.getOperand(1);
    ICmpInst::Predicate predicate = compare.getPredicate();
    if (!isa<SCEVAddRecExpr>(evolution.getSCEV(left))) {
        std::swap(left, right);
        predicate = ICmpInst::getSwappedPredicate(predicate);
    }
    const auto *induction = dyn_cast<SCEVAddRecExpr>(evolution.getSCEV(left));
    if (induction == nullptr || induction->getLoop() != &loop || !induction->isAffine() || !loop.isLoopInvariant(right) ||
        !isSafeToExpandAt(induction->getStart(), loop.getLoopPreheader()->getTerminator(), evolution))
        return false;
    const auto *step = dyn_cast<SCEVConstant>(induction->getStepRecurrence(evolution));
    if (step == nullptr || step->getAPInt().isZero() || step->getAPInt().isMinSignedValue() ||
        !step->getAPInt().abs().isPowerOf2())
        return false;
    if (!ICmpInst::isRelational(predicate)) return false;
    const bool isLess = ICmpInst::isLT(predicate) || ICmpInst::isLE(predicate);
    test.inductionValue = left;
    test.induction = induction;
    test.bound = right;
    test.isSigned = ICmpInst::isSigned(predicate);
    test.grows = step->getAPInt().isStrictlyPositive();
    test.stepShift = step->getAPInt().abs().logBase2();
    test.limitPastBound = ICmpInst::isLE(predicate) || ICmpInst::isGT(predicate);
    test.prefixValue = test.grows ? isLess : !isLess;
    return true;
}

/// The value `condition` takes over a prefix of the loop's iterations (None when it is no induction
/// test or joining of such, Either when it is loop-invariant); its induction tests go into `test`.
enum class PrefixValue { None, Either, False, True };

PrefixValue findPrefixValue(Loop &loop, ScalarEvolution &evolution, Value *condition, PrefixTest &test, int depth = 0) {
    if (!condition->getType()->isIntegerTy(1) || depth > 8) return PrefixValue::None;
    if (loop.isLoopInvariant(condition)) return PrefixValue::Either;
    if (auto *compare = dyn_cast<ICmpInst>(condition)) {
        InductionTest induction;
        if (!matchInductionTest(loop, evolution, *compare, induction)) return PrefixValue::None;
        test.comparisons[compare] = induction;
        test.widestTest = std::max(test.widestTest, induction.bound->getType()->getIntegerBitWidth());
        return induction.prefixValue ? PrefixValue::True : PrefixValue::False;
    }
    Value *left = nullptr, *right = nullptr;
    if (match(condition, m_Not(m_Value(left)))) {
        const PrefixValue inner = findPrefixValue(loop, evolution, left, test, depth + 1);
        return inner == PrefixValue::True ? PrefixValue::False : inner == PrefixValue::False ? PrefixValue::True : inner;
    }
    if (!match(condition, m_LogicalAnd(m_Value(left), m_Value(right))) &&
        !match(condition, m_LogicalOr(m_Value(left), m_Value(right))))
        return PrefixValue::None;
    const PrefixValue first = findPrefixValue(loop, evolution, left, test, depth + 1);
    const PrefixValue second = findPrefixValue(loop, evolution, right, test, depth + 1);
    if (first == PrefixValue::None || second == PrefixValue::None) return PrefixValue::None;
    if (first == PrefixValue::Either) return second;
    if (second == PrefixValue::Either || first == second) return first;
    return PrefixValue::None;
}

/// Every branch of `loop` a split could be made at, in the loop's block order.
SmallVector<PrefixTest, 4> findPrefixTests(Loop &loop, ScalarEvolution &evolution) {
    SmallVector<PrefixTest, 4> tests;
    for (BasicBlock *block : loop.blocks()) {
        if (block == loop.getLoopLatch()) continue;
        auto *branch = dyn_cast<BranchInst>(block->getTerminator());
        if (branch == nullptr || !branch->isConditional() || branch->getMetadata(splitTestKind) != nullptr) continue;
        PrefixTest found;
        const PrefixValue value = findPrefixValue(loop, evolution, branch->getCondition(), found);
        if (value != PrefixValue::True && value != PrefixValue::False) continue;
        found.branch = branch;
        found.prefixValue = value == PrefixValue::True;
        tests.push_back(std::move(found));
    }
    return tests;
}

/// The comparison `test`'s branch is on, where it is one comparison with a constant bound; null
/// otherwise.
const InductionTest *constantBoundComparison(const PrefixTest &test) {
    const auto found = test.comparisons.find(test.branch->getCondition());
    return found != test.comparisons.end() && isa<ConstantInt>(found->second.bound) ? &found->second : nullptr;
}

/// Where the prefix of a comparison with a constant bound ends, as a number that orders such
/// comparisons of one induction: the smaller it is, the sooner the comparison's answer changes.
APInt prefixEnd(const InductionTest &test) {
    const APInt &bound = cast<ConstantInt>(test.bound)->getValue();
    const unsigned width = bound.getBitWidth() + 2;
    APInt limit = test.isSigned ? bound.sext(width) : bound.zext(width);
    if (test.limitPastBound) ++limit;
    return test.grows ? limit : -limit;
}

/// True when `tests` are branches on at least two, and at most `maxChainTests`, comparisons of one
/// induction with constant bounds (see the note): a thread inside the prefix of one is inside the
/// prefix of every one whose prefix ends later.
constexpr unsigned maxChainTests = 4;
bool formChain(ArrayRef<PrefixTest> tests) {
    const InductionTest *first = constantBoundComparison(tests.front());
    if (first == nullptr) return false;
    SmallPtrSet<Value *, 4> conditions;
    for (const PrefixTest &test : tests) {
        const InductionTest *comparison = constantBoundComparison(test);
        if (comparison == nullptr || comparison->induction != first->induction || comparison->isSigned != first->isSigned)
            return false;
        conditions.insert(test.branch->getCondition());
    }
    return conditions.size() >= 2 && conditions.size() <= maxChainTests;
}

/// Emits, before the loop, the number of the loop's first iterations over which `compare` gives its
/// prefix value: 0 when its induction might wrap over the loop's `count` + 1 iterations (whether it
/// cannot goes to `noWrapOut` when given).
Value *emitPrefixLength(IRBuilder<> &builder, SCEVExpander &expander, const InductionTest &test, Value *count,
                        Value **noWrapOut = nullptr) {
    auto *countType = cast<IntegerType>(count->getType());
    auto *testType = cast<IntegerType>(test.bound->getType());
    const unsigned width = countType->getBitWidth(), testWidth = testType->getBitWidth();
    const bool isSigned = test.isSigned;
    Value *start = expander.expandCodeFor(test.induction->getStart(), testType, &*builder.GetInsertPoint());
    // The induction's last value, start +- step * count, must be within the test's type (in its
    // signedness), or the answer could change more than once.
    Value *travel = builder.CreateBinaryIntrinsic(Intrinsic::umul_with_overflow, count,
                                                  ConstantInt::get(countType, APInt::getOneBitSet(width, test.stepShift)));
    Value *distance = builder.CreateExtractValue(travel, 0);
    Value *wideStart = isSigned ? builder.CreateSExt(start, countType) : builder.CreateZExt(start, countType);
    const Intrinsic::ID move = test.grows ? (isSigned ? Intrinsic::sadd_with_overflow : Intrinsic::uadd_with_overflow)
                                          : (isSigned ? Intrinsic::ssub_with_overflow : Intrinsic::usub_with_overflow);
    Value *last = builder.CreateBinaryIntrinsic(move, wideStart, distance);
    Value *lastValue = builder.CreateExtractValue(last, 0);
    Value *noWrap = builder.CreateNot(builder.CreateOr(builder.CreateExtractValue(travel, 1), builder.CreateExtractValue(last, 1)));
    if (isSigned) {
        noWrap = builder.CreateAnd(noWrap, builder.CreateICmpSGE(distance, ConstantInt::get(countType, 0)));
        noWrap = builder.CreateAnd(noWrap, test.grows ? builder.CreateICmpSLE(lastValue, ConstantInt::get(countType, APInt::getSignedMaxValue(testWidth).sext(width)))
                                                      : builder.CreateICmpSGE(lastValue, ConstantInt::get(countType, APInt::getSignedMinValue(testWidth).sext(width))));
    } else if (test.grows) {
        noWrap = builder.CreateAnd(noWrap, builder.CreateICmpULE(lastValue, ConstantInt::get(countType, APInt::getMaxValue(testWidth).zext(width))));
    }
    // The limit the prefix stops at; a bound at the type's end leaves none past it.
    Value *limit = test.bound;
    if (test.limitPastBound) {
        const APInt most = isSigned ? APInt::getSignedMaxValue(testWidth) : APInt::getMaxValue(testWidth);
        noWrap = builder.CreateAnd(noWrap, builder.CreateICmpNE(limit, ConstantInt::get(testType, most)));
        limit = builder.CreateAdd(limit, ConstantInt::get(testType, 1));
    }
    // Growing: the iterations with start + step * k < limit, ceil((limit - start) / step) of them;
    // shrinking: those with start - step * k >= limit, floor((start - limit) / step) + 1.
    Value *inside = test.grows ? (isSigned ? builder.CreateICmpSLT(start, limit) : builder.CreateICmpULT(start, limit))
                               : (isSigned ? builder.CreateICmpSGE(start, limit) : builder.CreateICmpUGE(start, limit));
    Value *gap = builder.CreateZExt(test.grows ? builder.CreateSub(limit, start) : builder.CreateSub(start, limit), countType);
    if (test.grows) gap = builder.CreateSub(gap, ConstantInt::get(countType, 1));
    Value *length = builder.CreateAdd(builder.CreateLShr(gap, test.stepShift), ConstantInt::get(countType, 1));
    if (noWrapOut != nullptr) *noWrapOut = noWrap;
    return builder.CreateSelect(builder.CreateAnd(noWrap, inside), length, ConstantInt::get(countType, 0));
}

/// Emits the number of the loop's first iterations over which `condition` is `value` (a number that
/// may fall short of it, never exceed it); every iteration is `count` + 1.
Value *emitPrefixLength(IRBuilder<> &builder, SCEVExpander &expander, const PrefixTest &test, Value *condition,
                        bool value, Value *count) {
    Type *countType = count->getType();
    Value *none = ConstantInt::get(countType, 0);
    if (const auto found = test.comparisons.find(condition); found != test.comparisons.end())
        return found->second.prefixValue == value ? emitPrefixLength(builder, expander, found->second, count) : none;
    Value *left = nullptr, *right = nullptr;
    if (match(condition, m_Not(m_Value(left)))) return emitPrefixLength(builder, expander, test, left, !value, count);
    const bool isAnd = match(condition, m_LogicalAnd(m_Value(left), m_Value(right)));
    if (isAnd || match(condition, m_LogicalOr(m_Value(left), m_Value(right)))) {
        // `a && b` is true where both are and false where either is; `a || b` the other way round.
        Value *first = emitPrefixLength(builder, expander, test, left, value, count);
        Value *second = emitPrefixLength(builder, expander, test, right, value, count);
        return builder.CreateBinaryIntrinsic(isAnd == value ? Intrinsic::umin : Intrinsic::umax, first, second);
    }
    // Loop-invariant: every iteration or none. (With count at its type's end, every iteration does not
    // fit the type: none.)
    Value *every = builder.CreateAdd(count, ConstantInt::get(countType, 1));
    return builder.CreateSelect(value ? condition : builder.CreateNot(condition), every, none);
}

/// Emits the length of a guard split's copy: every iteration where no induction of `tests` wraps over
/// the loop (and the count of iterations fits its type), so that each test's prefix length is exact
/// there, none otherwise.
Value *emitGuardLength(IRBuilder<> &builder, SCEVExpander &expander, ArrayRef<PrefixTest> tests, Value *count) {
    auto *countType = cast<IntegerType>(count->getType());
    Value *exact = builder.CreateICmpNE(count, ConstantInt::get(countType, APInt::getMaxValue(countType->getBitWidth())));
    for (const PrefixTest &test : tests)
        for (const auto &entry : test.comparisons) {
            Value *noWrap = nullptr;
            emitPrefixLength(builder, expander, entry.second, count, &noWrap);
            exact = builder.CreateAnd(exact, noWrap);
        }
    return builder.CreateSelect(exact, builder.CreateAdd(count, ConstantInt::get(countType, 1)), ConstantInt::get(countType, 0));
}

/// Makes each branch on `condition` among `blocks` go straight to the side `value` takes: a branch
/// on a constant would still leave the code under it conditional to the vectoriser, which would then
/// mask its loads and stores.
void takeSide(ArrayRef<BasicBlock *> blocks, Value *condition, bool value) {
    for (BasicBlock *block : blocks) {
        auto *branch = dyn_cast<BranchInst>(block->getTerminator());
        if (branch == nullptr || !branch->isConditional() || branch->getCondition() != condition) continue;
        BasicBlock *taken = branch->getSuccessor(value ? 0 : 1);
        BasicBlock *skipped = branch->getSuccessor(value ? 1 : 0);
        // (Both ways may lead to one block, whose phis then have an entry for each: one goes.)
        skipped->removePredecessor(block, /*KeepOneInputPHIs=*/skipped == taken);
        BranchInst::Create(taken, branch);
        branch->eraseFromParent();
    }
}

/// Whether `block`, an exit of a loop, leads only to a trap: it ends in unreachable, or (as the
/// dedicated exit that loop simplification gives a trap shared with another loop, the split's own
/// copy say) holds nothing but a branch to such a block. Neither has phis.
bool isTrapExit(BasicBlock *block) {
    for (int step = 0; step < 4; ++step) {
        if (isa<PHINode>(block->front())) return false;
        if (isa<UnreachableInst>(block->getTerminator())) return true;
        auto *branch = dyn_cast<BranchInst>(&block->front());
        if (branch == nullptr || !branch->isUnconditional()) return false;
        block = branch->getSuccessor(0);
    }
    return false;
}

/// Writes the built-ins that the copy of a loop (`blocks`, entered at `header`, left from `latch` to
/// `exit` and through traps only) stores every iteration, threadIdx and the current thread, once after it, where nothing
/// else in it may read them: see the note.
void sinkBuiltinStores(const SmallPtrSetImpl<BasicBlock *> &blocks, BasicBlock *header, BasicBlock *latch, BasicBlock *exit) {
    SmallVector<StoreInst *, 4> stores;
    for (Instruction &instruction : *header)
        if (auto *store = dyn_cast<StoreInst>(&instruction);
            store != nullptr && store->isSimple() && isa<Constant>(store->getPointerOperand()) && accessesBuiltin(*store))
            stores.push_back(store);
    if (stores.empty()) return;
    for (BasicBlock *block : blocks) {
        for (BasicBlock *successor : successors(block))
            if (!blocks.contains(successor) && successor != exit && !isTrapExit(successor)) return;
        for (Instruction &instruction : *block) {
            if (!instruction.mayReadOrWriteMemory() || is_contained(stores, &instruction)) continue;
            // Scope declarations and assumptions touch no memory a thread sees.
            if (const auto *call = dyn_cast<IntrinsicInst>(&instruction); call != nullptr && call->onlyAccessesInaccessibleMemory())
                continue;
            if (!isa<LoadInst, StoreInst, AtomicRMWInst, AtomicCmpXchgInst>(instruction) || !isMarkedOutsideBuiltins(instruction))
                return;
        }
    }
    SmallVector<Value *, 4> lastValues;
    for (StoreInst *store : stores) {
        Value *value = store->getValueOperand();
        if (auto *defined = dyn_cast<Instruction>(value); defined != nullptr && blocks.contains(defined->getParent())) {
            PHINode *last = PHINode::Create(value->getType(), 1, value->getName() + ".last", &exit->front());
            last->addIncoming(value, latch);
            value = last;
        }
        lastValues.push_back(value);
    }
    Instruction *position = &*exit->getFirstInsertionPt();
    for (size_t i = 0; i < stores.size(); ++i) {
        stores[i]->moveBefore(position);
        stores[i]->setOperand(0, lastValues[i]);
    }
}

/// What a split knows of the loop's tests (see the note).
enum class SplitKind {
    /// At a test: the copy takes its prefix value; the loop itself keeps the test, as it also runs
    /// every iteration where an induction might wrap.
    AtTest,
    /// Ahead of a chain of tests: the copy runs every iteration where none of their inductions may
    /// wrap, the loop itself, its tests kept, every iteration otherwise.
    Guard,
    /// At the test of a chain whose prefix ends first, in a guard's copy: the copy takes every chain
    /// test's prefix value, the loop itself the opposite of the test's.
    InChain,
};

/// Splits `loop` (see the note) at `tests.front()`, or, for a guard, ahead of all `tests`; for a
/// split in a chain, the others are the chain's tests whose prefixes end no sooner. The copy,
/// entered first, runs iterations [0, prefix) with prefix = min(T, trip count), or none when an
/// induction might wrap; the loop itself runs [prefix, trip count) when that is not empty.
void split(Loop &loop, SplitKind kind, ArrayRef<PrefixTest> tests, BasicBlock *exit, const SCEV *latchCount,
           ScalarEvolution &evolution) {
    const PrefixTest &test = tests.front();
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
    Value *count = expander.expandCodeFor(latchCount, latchCount->getType(), preheader->getTerminator());
    unsigned width = latchCount->getType()->getIntegerBitWidth();
    for (const PrefixTest &each : tests) width = std::max(width, each.widestTest);
    Type *countType = IntegerType::get(context, width);
    count = builder.CreateZExt(count, countType);
    Value *prefixLength = kind == SplitKind::Guard
                              ? emitGuardLength(builder, expander, tests, count)
                              : emitPrefixLength(builder, expander, test, test.branch->getCondition(), test.prefixValue, count);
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
    // Where the branch tests one induction, the copy runs only while it cannot wrap: there a counter of
    // its own that says so (nuw, nsw for a signed test) takes its place. Widened as an address offset,
    // the kernel's index then stays an induction, and its accesses are seen as consecutive rather than
    // as gathers.
    if (const auto sole = test.comparisons.find(test.branch->getCondition());
        kind != SplitKind::Guard && sole != test.comparisons.end()) {
        const InductionTest &induction = sole->second;
        Type *testType = induction.bound->getType();
        Value *start = expander.expandCodeFor(induction.induction->getStart(), testType, preheader->getTerminator());
        PHINode *inductionCopy = PHINode::Create(testType, 2, "thread.split.induction", &copyHeader->front());
        latchBuilder.SetInsertPoint(copyLatchTest);
        Value *step = ConstantInt::get(testType, APInt::getOneBitSet(testType->getIntegerBitWidth(), induction.stepShift));
        auto *nextInduction = cast<BinaryOperator>(induction.grows ? latchBuilder.CreateAdd(inductionCopy, step)
                                                                   : latchBuilder.CreateSub(inductionCopy, step));
        if (induction.isSigned)
            nextInduction->setHasNoSignedWrap(true);
        else
            nextInduction->setHasNoUnsignedWrap(true);
        inductionCopy->addIncoming(start, copyEntry);
        inductionCopy->addIncoming(nextInduction, copyLatch);
        copyOf(induction.inductionValue)->replaceAllUsesWith(inductionCopy);
    }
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

    // The copy knows the test's answer (in a chain, every chain test's). Outside a chain the loop
    // itself keeps the test: it also runs every iteration when the induction might wrap. There it runs
    // few iterations (the threads past the bound) and is not worth vectorising. In a chain no
    // induction wraps, and the loop itself knows the opposite answer.
    if (kind == SplitKind::Guard) {
        for (const PrefixTest &guarded : tests)
            cast<BranchInst>(copyOf(guarded.branch))->setMetadata(chainTestKind, MDNode::get(context, {}));
    } else {
        for (const PrefixTest &known : tests) takeSide(copies, copyOf(known.branch->getCondition()), known.prefixValue);
        if (kind == SplitKind::InChain) takeSide(loop.getBlocks(), test.branch->getCondition(), !test.prefixValue);
    }
    // The side the copy never takes may now be unreachable there: its blocks go (another split
    // would clone the copy's blocks, and phis naming a block left behind would not fit the clone).
    SmallPtrSet<BasicBlock *, 16> copyBlocks(copies.begin(), copies.end());
    removeUnreachableBlocks(function);
    SmallPtrSet<BasicBlock *, 16> liveCopyBlocks;
    for (BasicBlock &block : function)
        if (copyBlocks.contains(&block)) liveCopyBlocks.insert(&block);
    sinkBuiltinStores(liveCopyBlocks, copyHeader, copyLatch, copyExit);
    if (kind == SplitKind::InChain) return;
    // The rest runs the iterations past the prefix, few where the copy runs, and every one where the
    // copy cannot: its branches are not split again, which would copy the loop for little.
    for (BasicBlock *block : loop.blocks())
        if (auto *branch = dyn_cast<BranchInst>(block->getTerminator()); branch != nullptr && branch->isConditional())
            branch->setMetadata(splitTestKind, MDNode::get(context, {}));
    addStringMetadataToLoop(&loop, "llvm.loop.isvectorized", 1);
    // A test of an induction moving by more than one is a thread's chunk test: see the note.
    if (kind == SplitKind::AtTest && any_of(test.comparisons, [](const auto &entry) { return entry.second.stepShift != 0; }))
        copyLatchTest->setMetadata(LLVMContext::MD_loop,
                                   makePostTransformationMetadata(context, copyLatchTest->getMetadata(LLVMContext::MD_loop), {},
                                                                  {MDNode::get(context, {MDString::get(context, "llvm.loop.isvectorized"),
                                                                                         ConstantAsMetadata::get(ConstantInt::get(Type::getInt32Ty(context), 1))})}));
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

/// True when `loop` (innermost, in loop-simplify form) has a single latch that is its only exit
/// besides traps, the exit a block of its own, and a trip count computable before it; `exit` is the
/// latch's exit, `latchCount` the times its backedge is taken.
bool hasSplittableShape(Loop &loop, ScalarEvolution &evolution, BasicBlock *&exit, const SCEV *&latchCount) {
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
            if (!isTrapExit(successor)) return false;
        }
    }
    if (exit == nullptr || exit->getSinglePredecessor() != latch) return false;
    latchCount = evolution.getExitCount(&loop, latch);
    return !isa<SCEVCouldNotCompute>(latchCount) && latchCount->getType()->isIntegerTy() &&
           evolution.isLoopInvariant(latchCount, &loop) &&
           isSafeToExpandAt(latchCount, loop.getLoopPreheader()->getTerminator(), evolution);
}

/// Gives `loop` a preheader, dedicated exits and LCSSA form; true when it changed anything.
bool prepareThreadLoop(Loop &loop, DominatorTree &dominators, LoopInfo &loops, ScalarEvolution &evolution,
                       AssumptionCache &assumptions) {
    bool changed = false;
    if (!loop.isLoopSimplifyForm()) changed |= simplifyLoop(&loop, &dominators, &loops, &evolution, &assumptions, nullptr, false);
    if (!loop.isLCSSAForm(dominators)) changed |= formLCSSA(loop, dominators, &loops, &evolution);
    return changed;
}

}  // namespace

bool splitInnermostLoops(Function &function, FunctionAnalysisManager &analyses, ThreadLoopSplitter trySplit) {
    bool changed = false;
    // Each split changes the function's loops; take them afresh until none is left to split (each
    // splitter leaves nothing it would split again, so this ends).
    for (int round = 0; round < 16; ++round) {
        auto &loops = analyses.getResult<LoopAnalysis>(function);
        auto &dominators = analyses.getResult<DominatorTreeAnalysis>(function);
        auto &evolution = analyses.getResult<ScalarEvolutionAnalysis>(function);
        auto &assumptions = analyses.getResult<AssumptionAnalysis>(function);
        bool splitOne = false;
        for (Loop *loop : loops.getLoopsInPreorder()) {
            if (!loop->isInnermost()) continue;
            // A split needs a preheader and an exit of the latch's own, and the exit's phis as the only
            // uses of the loop's values after it.
            changed |= prepareThreadLoop(*loop, dominators, loops, evolution, assumptions);
            BasicBlock *exit = nullptr;
            const SCEV *latchCount = nullptr;
            if (!hasSplittableShape(*loop, evolution, exit, latchCount) || !trySplit(*loop, evolution, exit, latchCount)) continue;
            splitOne = true;
            break;
        }
        if (!splitOne) break;
        changed = true;
        analyses.invalidate(function, PreservedAnalyses::none());
    }
    return changed;
}

PreservedAnalyses ThreadLoopSplitPass::run(Function &function, FunctionAnalysisManager &analyses) {
    if (!holdsThreadLoop(function)) return PreservedAnalyses::all();
    bool changed = settleAttachedFlag(function);
    // Its folding changed the control flow the cached analyses describe.
    if (changed) analyses.invalidate(function, PreservedAnalyses::none());
    changed |= orderBuiltinAccessesAcrossThreads(function);
    changed |= dropVectorizeRequests(analyses.getResult<LoopAnalysis>(function));
    // Every split removes the test from both copies.
    changed |= splitInnermostLoops(function, analyses, [](Loop &loop, ScalarEvolution &evolution, BasicBlock *exit, const SCEV *latchCount) {
        SmallVector<PrefixTest, 4> tests = findPrefixTests(loop, evolution);
        if (tests.empty()) return false;
        // In a guard's copy: at the chain test whose prefix ends first, with the chain's other tests.
        SmallVector<PrefixTest, 4> chain;
        for (PrefixTest &test : tests)
            if (test.branch->getMetadata(chainTestKind) != nullptr) chain.push_back(std::move(test));
        if (!chain.empty()) {
            std::swap(chain.front(), *std::min_element(chain.begin(), chain.end(), [](const PrefixTest &a, const PrefixTest &b) {
                return prefixEnd(*constantBoundComparison(a)).slt(prefixEnd(*constantBoundComparison(b)));
            }));
            split(loop, SplitKind::InChain, chain, exit, latchCount, evolution);
        } else if (formChain(tests)) {
            split(loop, SplitKind::Guard, tests, exit, latchCount, evolution);
        } else {
            split(loop, SplitKind::AtTest, tests.front(), exit, latchCount, evolution);
        }
        return true;
    });
    return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
}

}  // namespace VexaCompiler
