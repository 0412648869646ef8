// Makes kernels with barriers resumable, so that the emulated kernel engine runs a whole block on
// one stack (Note [Block loops] in VexaEmulation/BlockLoop.h).
//
// Note [Resumable kernel bodies]: the block-loop skeleton of every registered kernel K calls two
// markers the compiler cannot see into: vexaBlockLoopFrameBytes(K) and
// vexaBlockLoopRun<...>(context, thread, word, K, arguments...). This pass replaces them. For a
// kernel whose threads call into the engine (barriers, group barriers, warp collectives, yields) it
// builds K's resumable body R(context, thread, word, arguments...) -> next word:
//   - a clone of K with every callee that may reach an engine call inlined into it;
//   - each engine call site k becomes "record the call with vexaBlockLoopArrive, return
//     k | blockLoopWaiting"; its continuation becomes resume point k, entered through a switch on
//     `word` at R's entry, where the call's result is read from the context. Two kinds of call
//     stop without calling the engine: a plain __syncthreads returns k | waiting | at-plain-barrier,
//     and a warp collective writes its arguments to the thread's warp record and returns
//     k | waiting | at-warp-collective (the engine takes both up after the thread's turn);
//   - K's returns (and exitThread) return blockLoopFinished;
//   - every value whose definition no longer dominates a use (it lives across an engine call),
//     unless it is cheap to compute again there (Note [Values computed again after a stop]), and
//     every local variable, lives in the thread's frame: context->frames + thread * frameBytes;
//   - what the inlining left in locals is promoted first (Note [Cleaning up what was inlined]).
// The run marker becomes a call of R and the frame marker the constant frame size. Any kernel the
// pass cannot handle exactly (no engine call at all, __activemask, indirect calls, recursion through
// an engine call, exception handling, dynamically sized locals) gets blockLoopUnavailableFrame and
// keeps the engine's other paths.
#include "ThreadLoopPasses.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Analysis/CFG.h"
#include "llvm/Analysis/ValueTracking.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Transforms/InstCombine/InstCombine.h"
#include "llvm/Transforms/Scalar/EarlyCSE.h"
#include "llvm/Transforms/Scalar/SROA.h"
#include "llvm/Transforms/Scalar/SimplifyCFG.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "llvm/Transforms/Utils/Cloning.h"
#include "llvm/Transforms/Utils/Local.h"
#include "llvm/Transforms/Utils/ValueMapper.h"

#include <cstdlib>
#include <string>

using namespace llvm;

namespace {

// The protocol's constants (VexaEmulation/BlockLoop.h).
constexpr uint32_t waitingBit = 0x80000000u;
constexpr uint32_t plainBarrierBit = 0x40000000u;
constexpr uint32_t warpCollectiveBit = 0x20000000u;
constexpr uint32_t finishedWord = ~0u;
constexpr uint32_t unavailableFrame = ~0u;
constexpr uint64_t frameAlignment = 64;
// Byte offsets of BlockLoopContext's fields.
constexpr uint64_t contextFramesOffset = 8;
constexpr uint64_t contextResultsOffset = 16;
constexpr uint64_t contextPredicatesOffset = 24;
constexpr uint64_t contextWarpRecordsOffset = 40;
// BlockLoopWarpRecord: value (8 bytes), operand, mask, operation, width (4 bytes each).
constexpr uint64_t warpRecordBytes = 24;

constexpr char frameBytesMarker[] = "vexaBlockLoopFrameBytes";
constexpr char knownWordsMarker[] = "vexaBlockLoopKnownWords";
// The skeleton's uniform phases run from at most this many known words (blockLoopMostKnownWords), each
// a copy of the body from that stop on; a kernel gets them while the copies stay within the budget.
constexpr uint32_t mostKnownWords = 8;
constexpr uint64_t knownWordCopiesBudget = 2400;  // instructions
constexpr char runMarkerPrefix[] = "_Z16vexaBlockLoopRun";
constexpr char arriveFunction[] = "vexaBlockLoopArrive";

/// The engine calls a thread can stop at, and the one that makes a kernel unsuitable.
enum class EngineCall { None, Barrier, Group, Warp, Yield, Exit, ActiveMask };
/// vexaBlockLoopArrive's kinds (BlockLoopCall).
constexpr uint32_t arriveKindOf(EngineCall call) {
    switch (call) {
    case EngineCall::Barrier: return 1;
    case EngineCall::Group: return 2;
    case EngineCall::Warp: return 3;
    case EngineCall::Yield: return 4;
    default: return 0;
    }
}

EngineCall engineCallOf(const Function *callee) {
    if (!callee) return EngineCall::None;
    const StringRef name = callee->getName();
    if (!name.startswith("_ZN13VexaEmulation6Device")) return EngineCall::None;
    if (name == "_ZN13VexaEmulation6Device16synchronizeBlockEii") return EngineCall::Barrier;
    if (name == "_ZN13VexaEmulation6Device16synchronizeGroupEyj") return EngineCall::Group;
    if (name == "_ZN13VexaEmulation6Device14warpCollectiveENS0_13WarpOperationEjyiiPi") return EngineCall::Warp;
    if (name == "_ZN13VexaEmulation6Device11yieldThreadEv") return EngineCall::Yield;
    if (name == "_ZN13VexaEmulation6Device10exitThreadEv") return EngineCall::Exit;
    if (name == "_ZN13VexaEmulation6Device14activeLaneMaskEv") return EngineCall::ActiveMask;
    return EngineCall::None;
}

/// What the pass learns of a kernel and everything it calls before changing anything.
struct KernelSurvey {
    bool reachesEngine = false;
    const char *refusal = nullptr;  // why the kernel cannot be made resumable
};

class Surveyor {
public:
    /// Whether `function` may reach an engine call; sets `refusal` on anything the pass cannot
    /// handle in a function that does.
    bool reachesEngine(Function &function, KernelSurvey &survey) {
        if (auto found = reaches_.find(&function); found != reaches_.end()) {
            if (found->second == State::InProgress) {
                // Recursion: harmless unless the cycle reaches the engine, which cannot be inlined.
                recursive_ = true;
                return false;
            }
            return found->second == State::Reaches;
        }
        reaches_[&function] = State::InProgress;
        bool reaches = false;
        bool unsuitable = false;
        const char *why = nullptr;
        for (BasicBlock &block : function) {
            for (Instruction &instruction : block) {
                if (isa<CallBrInst>(instruction)) {
                    unsuitable = true;
                    why = "asm goto";
                }
                if (auto *alloca = dyn_cast<AllocaInst>(&instruction)) {
                    if (!alloca->isStaticAlloca() || &block != &function.getEntryBlock()) {
                        unsuitable = true;
                        why = "a local of dynamic size";
                    }
                    if (alloca->getAlign().value() > frameAlignment) {
                        unsuitable = true;
                        why = "a local aligned beyond 64 bytes";
                    }
                }
                auto *call = dyn_cast<CallBase>(&instruction);
                if (!call || isa<IntrinsicInst>(call)) continue;
                if (call->isInlineAsm()) continue;
                Function *callee = call->getCalledFunction();
                if (!callee) {
                    unsuitable = true;
                    why = "an indirect call";
                    reaches = true;  // it might reach the engine
                    continue;
                }
                const EngineCall engine = engineCallOf(callee);
                if (engine == EngineCall::ActiveMask) {
                    reaches = true;
                    unsuitable = true;
                    why = "__activemask";
                } else if (engine != EngineCall::None) {
                    reaches = true;
                } else if (!callee->isDeclaration()) {
                    const bool wasRecursive = recursive_;
                    recursive_ = false;
                    if (reachesEngine(*callee, survey)) reaches = true;
                    if (recursive_ && reaches) {
                        unsuitable = true;
                        why = "recursion";
                    }
                    recursive_ = recursive_ || wasRecursive;
                }
            }
        }
        if (reaches && unsuitable && !survey.refusal) survey.refusal = why;
        reaches_[&function] = reaches ? State::Reaches : State::Clear;
        return reaches;
    }

private:
    enum class State { InProgress, Reaches, Clear };
    DenseMap<Function *, State> reaches_;
    bool recursive_ = false;
};

/// Builds the resumable body of `kernel`, or returns null (and nothing is left behind) when it
/// cannot; `frameBytes` receives the per-thread frame size.
class ResumableBuilder {
public:
    ResumableBuilder(Function &kernel, Type *contextType, FunctionAnalysisManager &analyses)
        : kernel_(kernel), module_(*kernel.getParent()), context_(kernel.getContext()), contextType_(contextType),
          analyses_(analyses) {}

    Function *build(uint64_t &frameBytes, std::string &refusal);
    /// The engine-call sites of the body built: its resume words are 0 and 1..siteCount().
    uint32_t siteCount() const { return siteCount_; }

private:
    bool inlineEngineCallers(Function &body, bool &inlined, std::string &refusal);
    void cleanUpInlined(Function &body);
    void makeSitesResumable(Function &body, BasicBlock *dispatch, SwitchInst *entrySwitch);
    void writeWarpRecord(IRBuilder<> &builder, CallBase &call);
    void recordWithEngine(IRBuilder<> &builder, CallBase &call, EngineCall engine, FunctionCallee arrive);
    void demoteValuesAcrossSites(Function &body, Instruction *allocaPoint);
    bool privatizeLocals(Function &body, BasicBlock *dispatch, Instruction *insertPoint, uint64_t &frameBytes,
                         std::string &refusal);

    Function &kernel_;
    Module &module_;
    LLVMContext &context_;
    Type *contextType_;
    FunctionAnalysisManager &analyses_;
    Argument *contextArgument_ = nullptr;
    Argument *threadArgument_ = nullptr;
    Argument *wordArgument_ = nullptr;
    uint32_t siteCount_ = 0;
};

/// A pointer field of the block's context. The engine sets them before a block's first phase and
/// changes none until the block is over, and the body runs only inside phases: marked invariant, the
/// load leaves the skeleton's loop over the threads instead of being repeated after every store.
Value *contextField(IRBuilder<> &builder, Value *context, uint64_t offset, Type *elementType, const Twine &name) {
    Value *bytes = builder.CreateBitCast(context, builder.getInt8PtrTy());
    Value *field = builder.CreateConstInBoundsGEP1_64(builder.getInt8Ty(), bytes, offset);
    Value *typed = builder.CreateBitCast(field, elementType->getPointerTo()->getPointerTo());
    LoadInst *load = builder.CreateLoad(elementType->getPointerTo(), typed, name);
    load->setMetadata(LLVMContext::MD_invariant_load, MDNode::get(builder.getContext(), {}));
    return load;
}

Function *ResumableBuilder::build(uint64_t &frameBytes, std::string &refusal) {
    // R(context, thread, word, kernel's parameters...) -> next word.
    SmallVector<Type *, 8> parameterTypes{contextType_, Type::getInt32Ty(context_), Type::getInt32Ty(context_)};
    for (Type *type : kernel_.getFunctionType()->params()) parameterTypes.push_back(type);
    FunctionType *type = FunctionType::get(Type::getInt32Ty(context_), parameterTypes, false);
    Function *body = Function::Create(type, GlobalValue::InternalLinkage, kernel_.getName() + ".resumable", module_);
    contextArgument_ = body->getArg(0);
    threadArgument_ = body->getArg(1);
    wordArgument_ = body->getArg(2);
    contextArgument_->setName("context");
    threadArgument_->setName("thread");
    wordArgument_->setName("word");

    ValueToValueMapTy map;
    for (unsigned i = 0; i < kernel_.arg_size(); ++i) {
        body->getArg(i + 3)->setName(kernel_.getArg(i)->getName());
        map[kernel_.getArg(i)] = body->getArg(i + 3);
    }
    SmallVector<ReturnInst *, 4> returns;
    CloneFunctionInto(body, &kernel_, map, CloneFunctionChangeType::LocalChangesOnly, returns);
    // The clone took the kernel's attributes; keep only those that still fit: R returns a value and
    // its first three parameters are new.
    AttributeList kernelAttributes = kernel_.getAttributes();
    SmallVector<AttributeSet, 8> parameterAttributes{AttributeSet(), AttributeSet(), AttributeSet()};
    for (unsigned i = 0; i < kernel_.arg_size(); ++i) parameterAttributes.push_back(kernelAttributes.getParamAttrs(i));
    AttrBuilder functionAttributes(context_, kernelAttributes.getFnAttrs());
    functionAttributes.removeAttribute(Attribute::NoReturn);
    functionAttributes.removeAttribute(Attribute::NoUnwind);
    functionAttributes.removeAttribute(Attribute::ReadNone);
    functionAttributes.removeAttribute(Attribute::ReadOnly);
    functionAttributes.removeAttribute(Attribute::WillReturn);
    body->setAttributes(AttributeList::get(context_, AttributeSet::get(context_, functionAttributes), AttributeSet(),
                                           parameterAttributes));
    body->setLinkage(GlobalValue::InternalLinkage);
    body->setVisibility(GlobalValue::DefaultVisibility);
    body->setComdat(nullptr);
    body->setSection("");

    bool inlined = false;
    if (!inlineEngineCallers(*body, inlined, refusal)) {
        body->eraseFromParent();
        return nullptr;
    }
    // Lifetime markers of the locals would be wrong once they live in the frame.
    for (BasicBlock &block : *body)
        for (Instruction &instruction : make_early_inc_range(block))
            if (auto *intrinsic = dyn_cast<IntrinsicInst>(&instruction))
                if (intrinsic->isLifetimeStartOrEnd()) intrinsic->eraseFromParent();
    if (inlined) cleanUpInlined(*body);

    // The dispatch block: the frame of the thread, then the switch to where the thread stopped.
    BasicBlock *kernelEntry = &body->getEntryBlock();
    BasicBlock *dispatch = BasicBlock::Create(context_, "dispatch", body, kernelEntry);
    // Locals move to the dispatch block (they become frame slots below).
    for (Instruction &instruction : make_early_inc_range(*kernelEntry))
        if (isa<AllocaInst>(instruction)) instruction.moveBefore(*dispatch, dispatch->end());
    IRBuilder<> builder(dispatch);
    SwitchInst *entrySwitch = builder.CreateSwitch(wordArgument_, kernelEntry);

    for (BasicBlock &block : *body)
        if (auto *ret = dyn_cast<ReturnInst>(block.getTerminator()); ret && ret->getReturnValue() == nullptr) {
            ReturnInst::Create(context_, ConstantInt::get(Type::getInt32Ty(context_), finishedWord), ret);
            ret->eraseFromParent();
        }

    makeSitesResumable(*body, dispatch, entrySwitch);
    // Removing what became unreachable may have folded the switch: go by the dispatch block's end.
    demoteValuesAcrossSites(*body, dispatch->getTerminator());

    if (!privatizeLocals(*body, dispatch, dispatch->getTerminator(), frameBytes, refusal)) {
        body->eraseFromParent();
        return nullptr;
    }
    // The frame's loads and stores came after the built-ins were set apart: without the mark a
    // store to the frame would keep every read of blockIdx or gridDim inside the skeleton's loop.
    VexaCompiler::markAccessesOutsideBuiltins(*body);
    // Values computed again got one copy per use: one per block is enough.
    FunctionPassManager passes;
    passes.addPass(EarlyCSEPass());
    passes.run(*body, analyses_);
    analyses_.clear(*body, body->getName());
    return body;
}

bool ResumableBuilder::inlineEngineCallers(Function &body, bool &inlined, std::string &refusal) {
    // Inline every call that may reach an engine call, until only the engine calls themselves remain.
    for (unsigned round = 0; round < 64; ++round) {
        SmallVector<CallBase *, 8> toInline;
        Surveyor surveyor;
        for (BasicBlock &block : body)
            for (Instruction &instruction : block) {
                auto *call = dyn_cast<CallBase>(&instruction);
                if (!call || isa<IntrinsicInst>(call) || call->isInlineAsm()) continue;
                Function *callee = call->getCalledFunction();
                if (!callee) {
                    refusal = "an indirect call";
                    return false;
                }
                if (engineCallOf(callee) != EngineCall::None || callee->isDeclaration()) continue;
                KernelSurvey survey;
                if (surveyor.reachesEngine(*callee, survey)) toInline.push_back(call);
            }
        if (toInline.empty()) return true;
        for (CallBase *call : toInline) {
            InlineFunctionInfo info;
            if (!InlineFunction(*call, info).isSuccess()) {
                refusal = "a call that cannot be inlined";
                return false;
            }
            inlined = true;
        }
    }
    refusal = "calls nested too deeply";
    return false;
}

// Note [Cleaning up what was inlined]: the callees inlined above (a pipeline's waits, a group's
// copies, anything that reaches a barrier) were optimised on their own, so what they took by
// reference (a lambda's captures, a pipeline's state, the caller's accumulators) is still in locals
// and passed around as pointers. Every local becomes a frame slot, and every pointer to one another
// frame value, so a body would reload and recompute them in every phase; one asynchronous row
// reduction kept 960 bytes per thread. The passes that would have promoted them ran before this
// one, so the body gets them again here, before its sites are cut: what the inlining made scalar
// stays in registers, and only what truly lives across a stop goes to the frame.
void ResumableBuilder::cleanUpInlined(Function &body) {
    FunctionPassManager passes;
    passes.addPass(SROAPass());
    passes.addPass(EarlyCSEPass());
    passes.addPass(InstCombinePass());
    passes.addPass(SimplifyCFGPass());
    passes.run(body, analyses_);
    // The body changes further before anything asks for its analyses again.
    analyses_.clear(body, body.getName());
}

void ResumableBuilder::writeWarpRecord(IRBuilder<> &builder, CallBase &call) {
    // The lane writes the call's arguments to its record and stops; the engine takes them up after
    // the lane's turn, a whole warp at once where it can.
    Type *int32 = builder.getInt32Ty();
    Type *int64 = builder.getInt64Ty();
    Value *records = contextField(builder, contextArgument_, contextWarpRecordsOffset, builder.getInt8Ty(), "warpRecords");
    Value *offset = builder.CreateMul(builder.CreateZExt(threadArgument_, int64), builder.getInt64(warpRecordBytes));
    Value *record = builder.CreateInBoundsGEP(builder.getInt8Ty(), records, offset, "warpRecord");
    auto field = [&](uint64_t at, Value *value) {
        Value *slot = builder.CreateConstInBoundsGEP1_64(builder.getInt8Ty(), record, at);
        builder.CreateStore(value, builder.CreateBitCast(slot, value->getType()->getPointerTo()));
    };
    field(0, builder.CreateZExtOrBitCast(call.getArgOperand(2), int64));  // value
    field(8, builder.CreateSExtOrTrunc(call.getArgOperand(3), int32));    // operand
    field(12, builder.CreateZExtOrTrunc(call.getArgOperand(1), int32));   // mask
    field(16, builder.CreateSExtOrTrunc(call.getArgOperand(0), int32));   // operation
    field(20, builder.CreateSExtOrTrunc(call.getArgOperand(4), int32));   // width
}

void ResumableBuilder::recordWithEngine(IRBuilder<> &builder, CallBase &call, EngineCall engine, FunctionCallee arrive) {
    Type *int64 = builder.getInt64Ty();
    SmallVector<Value *, 8> arguments{contextArgument_, threadArgument_, builder.getInt32(arriveKindOf(engine))};
    auto widen = [&](Value *value, bool isSigned) -> Value * {
        return isSigned ? builder.CreateSExt(value, int64) : builder.CreateZExtOrBitCast(value, int64);
    };
    switch (engine) {
    case EngineCall::Barrier:
        arguments.push_back(widen(call.getArgOperand(0), true));
        arguments.push_back(widen(call.getArgOperand(1), true));
        break;
    case EngineCall::Group:
        arguments.push_back(call.getArgOperand(0));
        arguments.push_back(widen(call.getArgOperand(1), false));
        break;
    default: break;
    }
    while (arguments.size() < 8) arguments.push_back(builder.getInt64(0));
    builder.CreateCall(arrive, arguments);
}

void ResumableBuilder::makeSitesResumable(Function &body, BasicBlock *dispatch, SwitchInst *entrySwitch) {
    SmallVector<std::pair<CallBase *, EngineCall>, 8> sites;
    for (BasicBlock &block : body)
        for (Instruction &instruction : block)
            if (auto *call = dyn_cast<CallBase>(&instruction)) {
                const EngineCall engine = engineCallOf(call->getCalledFunction());
                if (engine != EngineCall::None) sites.push_back({call, engine});
            }

    Type *int32 = Type::getInt32Ty(context_);
    Type *int64 = Type::getInt64Ty(context_);
    FunctionCallee arrive = module_.getOrInsertFunction(
        arriveFunction, FunctionType::get(Type::getVoidTy(context_),
                                          {contextType_, int32, int32, int64, int64, int64, int64, int64}, false));
    uint32_t site = 0;
    for (auto [call, engine] : sites) {
        BasicBlock *before = call->getParent();
        // Where the thread goes on after the call: the rest of the block, or an invoke's normal
        // destination (whose phis then come from the resume point instead; the unwind edge goes, as
        // the engine call it stood for never throws into the kernel).
        auto *invoke = dyn_cast<InvokeInst>(call);
        BasicBlock *after = invoke ? invoke->getNormalDest() : before->splitBasicBlock(call->getNextNode(), "resumed");
        if (invoke) invoke->getUnwindDest()->removePredecessor(before);
        IRBuilder<> builder(call);
        if (engine == EngineCall::Exit) {
            // The thread ends here, as if its kernel returned.
            if (invoke) after->removePredecessor(before);
            ReturnInst::Create(context_, ConstantInt::get(int32, finishedWord), call);
            if (!invoke) before->getTerminator()->eraseFromParent();
            call->eraseFromParent();
            continue;
        }
        ++site;
        if (engine == EngineCall::Barrier && isa<ConstantInt>(call->getArgOperand(0)) &&
            cast<ConstantInt>(call->getArgOperand(0))->isZero() && call->use_empty()) {
            // A plain __syncthreads: the stop itself says so, without a call into the engine.
            ReturnInst::Create(context_, ConstantInt::get(int32, site | waitingBit | plainBarrierBit), call);
            if (!invoke) before->getTerminator()->eraseFromParent();
            BasicBlock *resume = BasicBlock::Create(context_, "resume", &body, after);
            BranchInst::Create(after, resume);
            if (invoke)
                for (PHINode &phi : after->phis()) phi.replaceIncomingBlockWith(before, resume);
            call->eraseFromParent();
            entrySwitch->addCase(ConstantInt::get(cast<IntegerType>(int32), site), resume);
            continue;
        }
        if (engine == EngineCall::Warp)
            writeWarpRecord(builder, *call);
        else
            recordWithEngine(builder, *call, engine, arrive);
        const uint32_t stop = site | waitingBit | (engine == EngineCall::Warp ? warpCollectiveBit : 0);
        ReturnInst::Create(context_, ConstantInt::get(int32, stop), call);
        if (!invoke) before->getTerminator()->eraseFromParent();

        // Resume point: the call's result from the context, then on after the call.
        BasicBlock *resume = BasicBlock::Create(context_, "resume", &body, after);
        builder.SetInsertPoint(resume);
        Value *result = nullptr;
        if (engine == EngineCall::Barrier || engine == EngineCall::Warp) {
            Value *results = contextField(builder, contextArgument_, contextResultsOffset, int64, "results");
            Value *slot = builder.CreateInBoundsGEP(int64, results, threadArgument_);
            Value *wide = builder.CreateLoad(int64, slot, "result");
            result = call->getType()->isIntegerTy(64) ? wide : builder.CreateTrunc(wide, call->getType());
        }
        if (engine == EngineCall::Warp) {
            // The predicate goes where the caller asked, when it asked.
            Value *target = call->getArgOperand(5);
            BasicBlock *store = BasicBlock::Create(context_, "predicate", &body, after);
            BasicBlock *joined = BasicBlock::Create(context_, "resumed.predicate", &body, after);
            builder.CreateCondBr(builder.CreateIsNotNull(target), store, joined);
            builder.SetInsertPoint(store);
            Value *predicates = contextField(builder, contextArgument_, contextPredicatesOffset, int32, "predicates");
            Value *slot = builder.CreateInBoundsGEP(int32, predicates, threadArgument_);
            builder.CreateStore(builder.CreateLoad(int32, slot), target);
            builder.CreateBr(joined);
            builder.SetInsertPoint(joined);
        }
        BasicBlock *resumeEnd = builder.GetInsertBlock();
        builder.CreateBr(after);
        if (invoke)
            for (PHINode &phi : after->phis()) phi.replaceIncomingBlockWith(before, resumeEnd);
        if (result) call->replaceAllUsesWith(result);
        call->eraseFromParent();
        entrySwitch->addCase(ConstantInt::get(cast<IntegerType>(int32), site), resume);
    }
    (void)dispatch;
    siteCount_ = site;
    removeUnreachableBlocks(body);
}

// Note [Values computed again after a stop]: a value that lives across a stop costs a frame slot, a
// store where it is made and a load in every later phase that uses it. Much of what crosses is
// address and index arithmetic the optimiser hoisted out of the kernel's loops: a tile's row
// address, a column bound, gridDim.x * 32, threadIdx.x / 32. Such a value is computed again where it
// is used after the stop instead, from the same operands, when that costs no more than the load:
// integer and address arithmetic that cannot trap, comparisons, selections, and reads of the
// built-ins (a block's place and shape never change while it runs, and the skeleton sets threadIdx
// before each thread's turn), resting on at most one value that must come from the frame. Once the
// body is inlined into the skeleton's loop over the threads, what rests on nothing per thread is
// computed once per phase rather than loaded once per thread. The arithmetic is the same
// instructions on the same operands, so results do not change.
// A load from a slot of the frame that demotion made counts as cheap too: read again at the use, it
// costs what the copy would, without the copy's slot and store. That is sound where nothing stores
// to the slot on the way from the load to the use unless the load runs again first. A value's slot
// is stored right after each execution of its definition, which dominates the load. A phi's slot is
// stored on the edges into the phi's block, where the load stands: once no edge into that block is
// critical (the pass splits them first), a way from such a store to the use runs the load again,
// unless the use is in the very block of the store, after it. There the phis of the next iteration
// are being set, each from the values of the current one (previous = value; value = next), and the
// load must stay a copy taken before.
using DemotionSlots = SmallPtrSet<const Value *, 16>;

/// The CUDA built-ins the skeleton keeps constant during a thread's turn.
bool readsBuiltin(const LoadInst &load) {
    if (load.isVolatile() || load.isAtomic()) return false;
    const auto *global = dyn_cast<GlobalVariable>(getUnderlyingObject(load.getPointerOperand(), 0));
    if (global == nullptr) return false;
    const StringRef name = global->getName();
    return name == "threadIdx" || name == "blockIdx" || name == "blockDim" || name == "gridDim";
}

/// An instruction that computes again as cheaply as its value loads from the frame.
bool cheapToRecompute(const Instruction &instruction, const DemotionSlots &slots) {
    if (instruction.getType()->isVectorTy() || instruction.mayHaveSideEffects()) return false;
    if (const auto *load = dyn_cast<LoadInst>(&instruction))
        return readsBuiltin(*load) || (load->isSimple() && slots.contains(load->getPointerOperand()));
    if (isa<GetElementPtrInst>(instruction) || isa<CmpInst>(instruction) || isa<SelectInst>(instruction) ||
        isa<FreezeInst>(instruction))
        return true;
    if (const auto *cast = dyn_cast<CastInst>(&instruction))
        return !cast->getType()->isFloatingPointTy() && !cast->getSrcTy()->isFloatingPointTy();
    const auto *binary = dyn_cast<BinaryOperator>(&instruction);
    if (binary == nullptr || !binary->getType()->isIntegerTy()) return false;
    switch (binary->getOpcode()) {
    case Instruction::Add: case Instruction::Sub: case Instruction::Mul: case Instruction::Shl:
    case Instruction::LShr: case Instruction::AShr: case Instruction::And: case Instruction::Or:
    case Instruction::Xor:
        return true;
    case Instruction::UDiv: case Instruction::URem: case Instruction::SDiv: case Instruction::SRem: {
        // By a constant: a multiplication and shifts, and it cannot trap.
        const auto *divisor = dyn_cast<ConstantInt>(binary->getOperand(1));
        return divisor != nullptr && !divisor->isZero() && !divisor->isMinusOne();
    }
    default: return false;
    }
}

/// Whether `value` is worth computing again after a stop (Note [Values computed again after a
/// stop]): it and the cheap instructions it is computed from, at most `mostInstructions` of them,
/// rest on at most one value that is not cheap (which then crosses in its place).
bool worthRecomputing(const Instruction &value, const DemotionSlots &slots) {
    constexpr unsigned mostInstructions = 8;
    SmallVector<const Instruction *, 8> work{&value};
    SmallPtrSet<const Instruction *, 8> seen{&value};
    const Value *root = nullptr;
    while (!work.empty()) {
        const Instruction *instruction = work.pop_back_val();
        for (const Value *operand : instruction->operands()) {
            const auto *defined = dyn_cast<Instruction>(operand);
            if (defined == nullptr || !seen.insert(defined).second) continue;
            if (!cheapToRecompute(*defined, slots)) {
                if (root != nullptr && root != defined) return false;
                root = defined;
                continue;
            }
            if (seen.size() > mostInstructions) return false;
            work.push_back(defined);
        }
    }
    return true;
}

/// Where a copy of a value for `use` goes: just before the user, for a phi at the end of the block
/// the value comes from.
Instruction *copyPointFor(const Use &use) {
    auto *user = cast<Instruction>(use.getUser());
    auto *phi = dyn_cast<PHINode>(user);
    return phi ? phi->getIncomingBlock(use)->getTerminator() : user;
}

/// Whether `load`, from a slot of the frame, may be read again at each of its uses that it does not
/// dominate: none of them is in a block that stores to the slot (Note [Values computed again after a
/// stop]).
bool slotReadableAtUses(const LoadInst &load, const DominatorTree &dominators) {
    const Value *slot = load.getPointerOperand();
    for (const Use &use : load.uses()) {
        if (dominators.dominates(&load, use)) continue;
        for (const Instruction &instruction : *copyPointFor(use)->getParent())
            if (const auto *store = dyn_cast<StoreInst>(&instruction); store && store->getPointerOperand() == slot)
                return false;
    }
    return true;
}

/// Gives each use of `value` that its definition does not dominate a copy of its own, made just
/// before the use (for a phi, at the end of the block it comes from).
void recomputeAtUses(Instruction &value, const DominatorTree &dominators) {
    for (Use &use : make_early_inc_range(value.uses())) {
        if (dominators.dominates(&value, use)) continue;
        Instruction *point = copyPointFor(use);
        Instruction *copy = value.clone();
        copy->setName(value.getName() + ".again");
        copy->insertBefore(point);
        use.set(copy);
    }
    if (value.use_empty()) value.eraseFromParent();
}

void ResumableBuilder::demoteValuesAcrossSites(Function &body, Instruction *allocaPoint) {
    // A value whose definition no longer dominates one of its uses lives across an engine call: it
    // is computed again at those uses when that is as cheap (Note [Values computed again after a
    // stop]; the copies' own operands are looked at in the next round), or else goes to a local (a
    // frame slot below). Demoting a phi adds loads and stores only where its definition already
    // dominated, so once nothing is computed again one round over the fresh dominator tree settles it.
    constexpr unsigned recomputingRounds = 8;
    DemotionSlots slots;
    for (unsigned round = 0; round < recomputingRounds + 4; ++round) {
        DominatorTree dominators(body);
        SmallVector<Instruction *, 16> values;
        SmallVector<PHINode *, 16> phis;
        for (BasicBlock &block : body)
            for (Instruction &instruction : block) {
                if (isa<AllocaInst>(instruction) || instruction.getType()->isVoidTy()) continue;
                bool crosses = false;
                for (Use &use : instruction.uses())
                    if (!dominators.dominates(&instruction, use)) {
                        crosses = true;
                        break;
                    }
                if (!crosses) continue;
                if (auto *phi = dyn_cast<PHINode>(&instruction))
                    phis.push_back(phi);
                else
                    values.push_back(&instruction);
            }
        if (values.empty() && phis.empty()) return;
        for (Instruction *value : values) {
            const auto *load = dyn_cast<LoadInst>(value);
            const bool fromSlot = load != nullptr && slots.contains(load->getPointerOperand());
            if (round < recomputingRounds && cheapToRecompute(*value, slots) && worthRecomputing(*value, slots) &&
                (!fromSlot || slotReadableAtUses(*load, dominators)))
                recomputeAtUses(*value, dominators);
            else
                slots.insert(DemoteRegToStack(*value, false, allocaPoint));
        }
        for (PHINode *phi : phis) {
            // The slot is stored on the edges into the phi's block: on edges of their own, so that no
            // store happens on a way that leaves elsewhere.
            BasicBlock *block = phi->getParent();
            bool split = true;
            for (BasicBlock *predecessor : SmallVector<BasicBlock *, 4>(predecessors(block))) {
                Instruction *terminator = predecessor->getTerminator();
                for (unsigned successor = 0; successor < terminator->getNumSuccessors(); ++successor)
                    if (terminator->getSuccessor(successor) == block && isCriticalEdge(terminator, successor) &&
                        !SplitCriticalEdge(terminator, successor, CriticalEdgeSplittingOptions().setMergeIdenticalEdges()))
                        split = false;
            }
            AllocaInst *slot = DemotePHIToStack(phi, allocaPoint);
            if (split) slots.insert(slot);
        }
    }
}

bool ResumableBuilder::privatizeLocals(Function &body, BasicBlock *dispatch, Instruction *insertPoint,
                                       uint64_t &frameBytes, std::string &refusal) {
    const DataLayout &layout = module_.getDataLayout();
    SmallVector<std::pair<AllocaInst *, uint64_t>, 16> locals;
    uint64_t offset = 0;
    for (BasicBlock &block : body)
        for (Instruction &instruction : block) {
            auto *alloca = dyn_cast<AllocaInst>(&instruction);
            if (!alloca) continue;
            const auto size = alloca->getAllocationSizeInBits(layout);
            if (!size || size->isScalable() || alloca->getParent() != dispatch) {
                refusal = "a local of dynamic size";
                return false;
            }
            const uint64_t align = alloca->getAlign().value();
            if (align > frameAlignment) {
                refusal = "a local aligned beyond 64 bytes";
                return false;
            }
            offset = (offset + align - 1) / align * align;
            locals.push_back({alloca, offset});
            offset += (size->getFixedSize() + 7) / 8;
        }
    frameBytes = (offset + frameAlignment - 1) / frameAlignment * frameAlignment;
    if (frameBytes == 0) frameBytes = frameAlignment;
    if (frameBytes >= (1u << 24)) {
        refusal = "locals of more than 16 MiB per thread";
        return false;
    }
    // The thread's frame, then each local at its offset in it.
    IRBuilder<> builder(insertPoint);
    Value *frames = contextField(builder, contextArgument_, contextFramesOffset, builder.getInt8Ty(), "frames");
    Value *frameOffset = builder.CreateMul(builder.CreateZExt(threadArgument_, builder.getInt64Ty()),
                                           builder.getInt64(frameBytes), "frameOffset");
    Value *frame = builder.CreateInBoundsGEP(builder.getInt8Ty(), frames, frameOffset, "frame");
    for (auto [alloca, localOffset] : locals) {
        Value *slot = builder.CreateConstInBoundsGEP1_64(builder.getInt8Ty(), frame, localOffset);
        Value *typed = builder.CreateBitCast(slot, alloca->getType(), alloca->getName());
        alloca->replaceAllUsesWith(typed);
        alloca->eraseFromParent();
    }
    return true;
}

/// A call of the run marker for `kernel` anywhere in the module: it gives the context's type and the
/// arguments as lowered for the kernel. (The skeleton may have kept the run marker in a function of
/// its own, which this pass may see before or after the one holding the frame marker.)
CallInst *runMarkerFor(Module &module, const Function &kernel) {
    for (Function &function : module) {
        if (!function.getName().startswith(runMarkerPrefix)) continue;
        for (User *user : function.users())
            if (auto *call = dyn_cast<CallInst>(user); call && call->getCalledFunction() == &function &&
                                                       call->arg_size() >= 4 &&
                                                       call->getArgOperand(3)->stripPointerCasts() == &kernel)
                return call;
    }
    return nullptr;
}

bool argumentsMatch(const Function &kernel, const CallInst &marker) {
    if (marker.arg_size() != kernel.arg_size() + 4) return false;
    for (unsigned i = 0; i < kernel.arg_size(); ++i)
        if (marker.getArgOperand(i + 4)->getType() != kernel.getArg(i)->getType()) return false;
    return true;
}

struct BlockLoopPass : PassInfoMixin<BlockLoopPass> {
    PreservedAnalyses run(Function &function, FunctionAnalysisManager &analyses) {
        SmallVector<CallInst *, 2> frameMarkers;
        SmallVector<CallInst *, 2> knownWordsMarkers;
        SmallVector<CallInst *, 2> runMarkers;
        for (BasicBlock &block : function)
            for (Instruction &instruction : block)
                if (auto *call = dyn_cast<CallInst>(&instruction))
                    if (Function *callee = call->getCalledFunction()) {
                        if (callee->getName() == frameBytesMarker) frameMarkers.push_back(call);
                        else if (callee->getName() == knownWordsMarker) knownWordsMarkers.push_back(call);
                        else if (callee->getName().startswith(runMarkerPrefix)) runMarkers.push_back(call);
                    }
        if (frameMarkers.empty() && knownWordsMarkers.empty() && runMarkers.empty()) return PreservedAnalyses::all();

        for (CallInst *marker : frameMarkers) {
            auto *kernel = dyn_cast<Function>(marker->getArgOperand(0)->stripPointerCasts());
            const uint64_t frameBytes = kernel ? resumableBodyOf(*kernel, analyses).frameBytes : unavailableFrame;
            marker->replaceAllUsesWith(ConstantInt::get(marker->getType(), frameBytes));
            marker->eraseFromParent();
        }
        for (CallInst *marker : knownWordsMarkers) {
            auto *kernel = dyn_cast<Function>(marker->getArgOperand(0)->stripPointerCasts());
            const uint32_t knownWords = kernel ? resumableBodyOf(*kernel, analyses).knownWords : 0;
            marker->replaceAllUsesWith(ConstantInt::get(marker->getType(), knownWords));
            marker->eraseFromParent();
        }
        if (isSkeletonPhase(function) && !runMarkers.empty() &&
            none_of(runMarkers, [&](CallInst *marker) { return reachedAtRunTime(*marker, analyses); })) {
            replaceBodyWithTrap(function);
            return PreservedAnalyses::none();
        }
        bool inlinedAny = false;
        for (CallInst *marker : runMarkers) {
            auto *kernel = dyn_cast<Function>(marker->getArgOperand(3)->stripPointerCasts());
            if (!reachedAtRunTime(*marker, analyses)) {
                // Never reached at run time: the frame marker said so, or the skeleton's phase from
                // a known word is one the known-words marker ruled out. Keep the code well formed.
                marker->replaceAllUsesWith(ConstantInt::get(marker->getType(), finishedWord));
                marker->eraseFromParent();
                continue;
            }
            Function *body = resumableBodyOf(*kernel, analyses).body;
            SmallVector<Value *, 8> arguments{marker->getArgOperand(0), marker->getArgOperand(1),
                                              marker->getArgOperand(2)};
            for (unsigned i = 4; i < marker->arg_size(); ++i) arguments.push_back(marker->getArgOperand(i));
            CallInst *call = CallInst::Create(body->getFunctionType(), body, arguments, "", marker);
            AttributeList markerAttributes = marker->getAttributes();
            SmallVector<AttributeSet, 8> parameterAttributes;
            for (unsigned i = 0; i < marker->arg_size(); ++i)
                if (i != 3) parameterAttributes.push_back(markerAttributes.getParamAttrs(i));
            call->setAttributes(AttributeList::get(function.getContext(), AttributeSet(), AttributeSet(),
                                                   parameterAttributes));
            call->setDebugLoc(marker->getDebugLoc());
            marker->replaceAllUsesWith(call);
            marker->eraseFromParent();
            // Inlined into the skeleton's loop over the threads, the body shares what the loop
            // computes once per block (the address of the block's shared memory among others)
            // instead of computing it again for every thread at every barrier. Where the skeleton
            // runs a phase from a word it knows, inlining keeps only the code reachable from there.
            InlineFunctionInfo info;
            (void)InlineFunction(*call, info);
            inlinedAny = true;
        }
        if (inlinedAny) {
            // The body came with copies of its scopes (Note [One scope for the built-ins]).
            VexaCompiler::unifyBuiltinScopes(function);
            // In a phase the skeleton's stores of threadIdx reach the body's reads of it, a value the
            // body kept in the frame is read back in the same phase, and the copies of a value
            // computed again at each use meet: common-subexpression elimination over memory joins
            // them (the tiled ragged pack's load phase runs 8% fewer instructions).
            FunctionPassManager passes;
            passes.addPass(EarlyCSEPass(/*UseMemorySSA=*/true));
            analyses.clear(function, function.getName());
            passes.run(function, analyses);
        }
        return PreservedAnalyses::none();
    }

    // Note [Phases never run]: the skeleton instantiates a general phase and eight uniform phases for
    // every kernel it registers, before anyone knows whether the kernel becomes resumable or how many
    // known words it affords. A phase whose run markers can all never be reached (the kernel is not
    // resumable, or its known word is one the known-words marker ruled out) is never called either:
    // each phase calls the body for thread 0 at least. Such a phase used to keep its loops over the
    // threads around a constant word and went through the rest of the pipeline, and a known word the
    // skeleton's switch still names went to the back end as well: in the unit of narrow staged row
    // reductions 650 of its 810 phases, a sixth of its compile time. Its body becomes a trap instead,
    // which costs nothing to compile and faults loudly should the reasoning ever fail; the phases
    // that run are compiled exactly as before.
    static bool isSkeletonPhase(const Function &function) {
        const StringRef name = function.getName();
        return name.startswith("_ZN13VexaEmulation24KernelRegistrationDetail8runPhaseI") ||
               name.startswith("_ZN13VexaEmulation24KernelRegistrationDetail15runUniformPhaseI");
    }

    /// Whether the engine may reach `marker`: its kernel has a resumable body that takes the marker's
    /// arguments, and a constant word is one of the kernel's known words.
    bool reachedAtRunTime(CallInst &marker, FunctionAnalysisManager &analyses) {
        auto *kernel = dyn_cast<Function>(marker.getArgOperand(3)->stripPointerCasts());
        if (!kernel) return false;
        const Resumable made = resumableBodyOf(*kernel, analyses);
        auto *constantWord = dyn_cast<ConstantInt>(marker.getArgOperand(2));
        return made.body && argumentsMatch(*kernel, marker) &&
               !(constantWord && constantWord->getZExtValue() >= made.knownWords);
    }

    static void replaceBodyWithTrap(Function &function) {
        function.dropAllReferences();
        IRBuilder<> builder(BasicBlock::Create(function.getContext(), "neverRun", &function));
        builder.CreateIntrinsic(Intrinsic::trap, {}, {});
        builder.CreateUnreachable();
    }

    struct Resumable {
        Function *body = nullptr;
        uint64_t frameBytes = unavailableFrame;
        uint32_t knownWords = 0;
    };

    Resumable resumableBodyOf(Function &kernel, FunctionAnalysisManager &analyses) {
        if (auto found = made_.find(&kernel); found != made_.end()) return found->second;
        Resumable made;
        std::string refusal;
        KernelSurvey survey;
        Surveyor surveyor;
        CallInst *runMarker = runMarkerFor(*kernel.getParent(), kernel);
        if (kernel.isDeclaration()) {
            refusal = "its body is not in this unit";
        } else if (!runMarker) {
            refusal = "no run marker";
        } else if (!surveyor.reachesEngine(kernel, survey)) {
            refusal = "";  // no engine call: the thread loop runs it without fibers
        } else if (survey.refusal) {
            refusal = survey.refusal;
        } else if (!argumentsMatch(kernel, *runMarker)) {
            refusal = "the run marker's arguments do not match the kernel";
        } else {
            ResumableBuilder builder(kernel, runMarker->getArgOperand(0)->getType(), analyses);
            uint64_t bytes = 0;
            made.body = builder.build(bytes, refusal);
            if (made.body) {
                made.frameBytes = bytes;
                const uint64_t copies = std::min<uint64_t>(builder.siteCount() + 1, mostKnownWords);
                // A copy for the start alone is not worth it: it runs once per block.
                const uint64_t affordable = std::min<uint64_t>(copies, knownWordCopiesBudget / std::max(1u, made.body->getInstructionCount()));
                if (affordable >= 2) made.knownWords = affordable;
            }
        }
        if (VexaCompiler::verboseKernelReport()) {
            errs() << "vexa block loops: " << kernel.getName() << ": ";
            if (made.body)
                errs() << "resumable, " << made.frameBytes << " frame bytes per thread, " << made.knownWords
                       << " known words, " << made.body->getInstructionCount() << " instructions\n";
            else
                errs() << (refusal.empty() ? std::string("no engine calls") : "kept on other paths: " + refusal)
                       << "\n";
        }
        made_[&kernel] = made;
        return made;
    }

    static bool isRequired() { return true; }

    DenseMap<Function *, Resumable> made_;
};

// Note [Block loops of kernels that never stop]: most kernels call no barrier, collective or yield,
// and their block loops answer blockLoopUnavailable before doing anything. The answer is known at the
// pipeline's start: nothing the optimiser does makes a kernel reach the engine where none of the
// functions it may call did. Given there, the skeleton's phases (a general one and eight uniform ones
// per kernel, with their loops over the threads) are dead before the inliner meets them and go
// instead of being simplified, inlined into and optimised for nothing: the unit of element-wise maps
// compiles in half the time. Kernels that may reach the engine wait for the function pass, which
// judges them after inlining.
struct KernelsWithoutStopsPass : PassInfoMixin<KernelsWithoutStopsPass> {
    PreservedAnalyses run(Module &module, ModuleAnalysisManager &) {
        Function *marker = module.getFunction(frameBytesMarker);
        if (!marker) return PreservedAnalyses::all();
        bool changed = false;
        Surveyor surveyor;
        for (User *user : make_early_inc_range(marker->users())) {
            auto *call = dyn_cast<CallInst>(user);
            if (!call || call->getCalledFunction() != marker) continue;
            auto *kernel = dyn_cast<Function>(call->getArgOperand(0)->stripPointerCasts());
            KernelSurvey survey;
            if (!kernel || kernel->isDeclaration() || surveyor.reachesEngine(*kernel, survey)) continue;
            if (VexaCompiler::verboseKernelReport())
                errs() << "vexa block loops: " << kernel->getName() << ": no engine calls\n";
            call->replaceAllUsesWith(ConstantInt::get(call->getType(), unavailableFrame));
            call->eraseFromParent();
            changed = true;
        }
        return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
    }
    static bool isRequired() { return true; }
};

/// Without optimisation the function pass above does not run: every kernel keeps the other paths.
struct LeftoverMarkersPass : PassInfoMixin<LeftoverMarkersPass> {
    PreservedAnalyses run(Module &module, ModuleAnalysisManager &) {
        bool changed = false;
        for (Function &function : make_early_inc_range(module)) {
            if (function.hasLocalLinkage() && function.getName().endswith(".resumable") && function.use_empty()) {
                function.eraseFromParent();  // inlined everywhere
                changed = true;
                continue;
            }
            const bool frame = function.getName() == frameBytesMarker;
            const bool knownWords = function.getName() == knownWordsMarker;
            const bool run = function.getName().startswith(runMarkerPrefix);
            if (!frame && !knownWords && !run) continue;
            const uint32_t value = frame ? unavailableFrame : knownWords ? 0 : finishedWord;
            for (User *user : make_early_inc_range(function.users())) {
                auto *call = dyn_cast<CallInst>(user);
                if (!call) continue;
                if (call->getCalledFunction() == &function) {
                    call->replaceAllUsesWith(ConstantInt::get(call->getType(), value));
                    call->eraseFromParent();
                    changed = true;
                } else if (call->isInlineAsm() && call->use_empty()) {
                    // The skeleton lets the run marker's address escape so that nothing rewrites its
                    // signature before this pass; that is no longer needed.
                    call->eraseFromParent();
                    changed = true;
                }
            }
            if (run && function.use_empty()) {
                function.eraseFromParent();
                changed = true;
            }
        }
        return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
    }
    static bool isRequired() { return true; }
};

}  // namespace

namespace VexaCompiler {

bool verboseKernelReport() {
    static const bool on = [] {
        const char *setting = std::getenv("VEXA_BLOCK_LOOP_PASS_VERBOSE");
        return setting != nullptr && setting[0] == '1';
    }();
    return on;
}

bool mayBecomeResumable(Function &kernel) {
    KernelSurvey survey;
    Surveyor surveyor;
    return surveyor.reachesEngine(kernel, survey) && survey.refusal == nullptr;
}

}  // namespace VexaCompiler

extern "C" LLVM_ATTRIBUTE_WEAK PassPluginLibraryInfo llvmGetPassPluginInfo() {
    return {LLVM_PLUGIN_API_VERSION, "VexaBlockLoopPass", "1", [](PassBuilder &builder) {
                // Before anything moves memory accesses (Note [Built-in variables alias nothing]).
                builder.registerPipelineStartEPCallback([](ModulePassManager &passes, OptimizationLevel) {
                    passes.addPass(KernelsWithoutStopsPass());
                    passes.addPass(VexaCompiler::BuiltinAliasPass());
                    passes.addPass(VexaCompiler::ThreadLoopInlinePass());
                });
                // After inlining, so that thread loops hold their kernels, and before vectorising.
                builder.registerVectorizerStartEPCallback([](FunctionPassManager &passes, OptimizationLevel) {
                    passes.addPass(VexaCompiler::ThreadLoopSplitPass());
                    passes.addPass(VexaCompiler::ThreadLoopRowSplitPass());
                    passes.addPass(BlockLoopPass());
                });
                builder.registerOptimizerLastEPCallback(
                    [](ModulePassManager &passes, OptimizationLevel) { passes.addPass(LeftoverMarkersPass()); });
            }};
}
