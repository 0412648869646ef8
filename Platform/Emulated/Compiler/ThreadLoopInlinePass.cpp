// Note [Kernels inlined into their thread loops]
// A thread loop (Note [Thread loops of known kernels] in VexaEmulation/KernelRegistration.h) is a
// loop only where the kernel's body is inlined into it: otherwise each CUDA thread is a call, with
// its parameters passed and its built-ins stored and read again through memory, and nothing is
// widened across threads. The inliner judges the call like any other, and a kernel of a few dozen
// lines is over its threshold: an element-wise kernel that handles four elements per thread through
// float4, with a scalar tail for each, costs 355 against 225, and ran at some 70 instructions per
// element in calls where the loop takes under ten. This pass, at the pipeline's start, marks the
// kernel's call in each thread-loop function as one to inline always, for kernels up to
// `largestInlinedKernel` instructions (larger ones gain little from the loop and cost compile time
// in every instantiation).
// A run-time compiled module (one fused kernel or a few, each compiled once per cache key and then
// launched every step) takes kernels up to `largestInlinedModuleKernel`: a fused element-wise kernel
// repeats its expression for each lane of its packet, of each half of it and of its scalar tail (24
// times over eight fp32 elements per thread, Note [Two packets per thread] in
// Utilities/Expression/CudaSourceEmitter/WideScalarFlatKernel.cpp), and Adam's update came to 2,205
// instructions as the front end writes them with four elements per thread and eight repetitions
// (449 once its locals are registers); the limit is three times the 12,000 of those kernels, so
// that the expressions inlined then still are. Called once per thread it cost some 1.7 ns per element on one thread,
// where the inlined loop, whose lanes the compiler widens, takes a fraction of that. Inlined, the
// kernel is optimised in the loop's context, where a sum of two products may be contracted with the
// other product than in the kernel alone (-ffp-contract=fast leaves the choice to the compiler):
// of twelve fused optimizer updates compared with their out-of-line builds, six gave one or two
// elements of a scalar tail one ulp apart (Adam's second moment, say); whole chunks stayed the same.
// The kernel call is the loop's one call of a function of the kernel's unit outside the engine's own
// namespace; the loop's other calls are the engine's helpers, which are inlined anyway.
// A kernel whose threads call into the engine (barriers, warp collectives) and that the block-loop
// pass can make resumable is left to the inliner's own judgement: its blocks run as block loops,
// which leave nothing for its thread loop to run, and the thread loop of such a kernel runs a thread
// only up to its first engine call anyway. Two thirds of the kernels are of that kind, and their
// inlined thread loops were an eighth of the kernel units' code, compiled for nothing.
#include "ThreadLoopPasses.h"

#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/raw_ostream.h"

using namespace llvm;

namespace VexaCompiler {
namespace {

constexpr unsigned largestInlinedKernel = 1500;
constexpr unsigned largestInlinedModuleKernel = 36000;

bool isEngineFunction(const Function &function) { return function.getName().startswith("_ZN13VexaEmulation"); }

/// Whether `module` is a run-time compiled program: the run-time compiler defines its table of
/// entries in every one (rtcModuleEntriesSymbol in Rtc/RtcModuleSupport.h).
bool isRunTimeCompiledModule(const Module &module) {
    const Function *entries = module.getFunction("vexaRtcModuleEntries_v4");
    return entries != nullptr && !entries->isDeclaration();
}

}  // namespace

PreservedAnalyses ThreadLoopInlinePass::run(Module &module, ModuleAnalysisManager &) {
    const unsigned largest = isRunTimeCompiledModule(module) ? largestInlinedModuleKernel : largestInlinedKernel;
    bool changed = false;
    for (Function &function : module) {
        if (function.isDeclaration() || !holdsThreadLoop(function)) continue;
        for (Instruction &instruction : instructions(function)) {
            auto *call = dyn_cast<CallBase>(&instruction);
            Function *callee = call != nullptr ? call->getCalledFunction() : nullptr;
            if (callee == nullptr || callee->isDeclaration() || callee->isIntrinsic() || isEngineFunction(*callee) ||
                callee->hasFnAttribute(Attribute::NoInline) || callee->getInstructionCount() > largest)
                continue;
            if (mayBecomeResumable(*callee)) {
                if (verboseKernelReport())
                    errs() << "vexa thread loops: " << callee->getName() << ": left to the inliner, it calls the engine\n";
                continue;
            }
            call->addFnAttr(Attribute::AlwaysInline);
            changed = true;
        }
    }
    return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
}

}  // namespace VexaCompiler
