// Note [Built-in variables alias nothing]
// Device code reads its CUDA built-ins (threadIdx, blockIdx, blockDim, gridDim) from thread-local
// variables of type uint3, and the loop over a block's threads writes threadIdx and the engine's
// current thread before each call of the kernel. Type-based alias analysis cannot tell those
// unsigned fields from a kernel's int or unsigned arrays, so to the optimiser every store of an int
// might change blockIdx: it reloads blockIdx and blockDim after each one, the index i = blockIdx.x *
// blockDim.x + threadIdx.x stops being an induction of the thread loop, and the loop's own stores of
// threadIdx stay inside it. Such a loop neither vectorises nor splits at its bounds test (Note
// [Splitting thread loops at the bounds test]).
// But no device memory is a built-in: kernels reach device memory through pointers from their
// parameters and from allocations, never through the address of a host thread's variable. This
// pass says so with scoped alias metadata: every access whose address is based on a built-in gets
// the scope "built-ins", every other load, store, atomic and memory intrinsic is marked as touching
// nothing in it. It first makes sure the claim holds: if the address of a built-in is used in any
// other way than to access it or test its alignment (passed to a call, stored, compared, merged with
// other pointers), the module is left as it is.
#include "ThreadLoopPasses.h"

#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Analysis/ValueTracking.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/MDBuilder.h"
#include "llvm/IR/Metadata.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Operator.h"

using namespace llvm;

namespace VexaCompiler {
namespace {

constexpr const char *builtinNames[] = {"threadIdx", "blockIdx", "blockDim", "gridDim",
                                        // VexaEmulation::Device::currentThreadState
                                        "_ZN13VexaEmulation6Device18currentThreadStateE"};

/// True when `integer`, an address as an integer, is only masked to its low bits (an alignment check):
/// the address cannot be rebuilt from them.
bool onlyAlignmentTested(const Value &integer) {
    for (const User *user : integer.users()) {
        const auto *masking = dyn_cast<Operator>(user);
        if (masking == nullptr || masking->getOpcode() != Instruction::And) return false;
        const auto *mask = dyn_cast<ConstantInt>(masking->getOperand(masking->getOperand(0) == &integer ? 1 : 0));
        if (mask == nullptr || mask->getValue().uge(4096)) return false;
    }
    return true;
}

/// True when every use of `address` (a built-in or a pointer derived from one) only accesses it.
bool onlyAccessed(const Value &address, SmallPtrSetImpl<const Value *> &visited) {
    if (!visited.insert(&address).second) return true;
    for (const Use &use : address.uses()) {
        const User *user = use.getUser();
        if (isa<GEPOperator>(user) || isa<BitCastOperator>(user) || isa<AddrSpaceCastOperator>(user)) {
            if (!onlyAccessed(*user, visited)) return false;
        } else if (const auto *load = dyn_cast<LoadInst>(user)) {
            (void)load;  // the only pointer operand of a load is its address
        } else if (const auto *store = dyn_cast<StoreInst>(user)) {
            if (use.getOperandNo() != StoreInst::getPointerOperandIndex()) return false;  // the address stored
        } else if (isa<PtrToIntOperator>(user)) {
            if (!onlyAlignmentTested(*user)) return false;
        } else if (const auto *intrinsic = dyn_cast<MemIntrinsic>(user)) {
            if (use.getOperandNo() >= 2) return false;  // a length or flag, not an address
            (void)intrinsic;
        } else {
            return false;
        }
    }
    return true;
}

bool isBuiltinAddress(const Value *pointer, const SmallPtrSetImpl<const GlobalVariable *> &builtins) {
    const auto *global = dyn_cast<GlobalVariable>(getUnderlyingObject(pointer, 0));
    return global != nullptr && builtins.contains(global);
}

void addToList(Instruction &instruction, unsigned kind, MDNode *list) {
    instruction.setMetadata(kind, MDNode::concatenate(instruction.getMetadata(kind), list));
}

}  // namespace

namespace {

/// The addresses `instruction` reads or writes memory at, if it is an access the scopes describe.
SmallVector<const Value *, 2> accessedAddresses(const Instruction &instruction) {
    if (auto *load = dyn_cast<LoadInst>(&instruction)) return {load->getPointerOperand()};
    if (auto *store = dyn_cast<StoreInst>(&instruction)) return {store->getPointerOperand()};
    if (auto *rmw = dyn_cast<AtomicRMWInst>(&instruction)) return {rmw->getPointerOperand()};
    if (auto *exchange = dyn_cast<AtomicCmpXchgInst>(&instruction)) return {exchange->getPointerOperand()};
    if (auto *transfer = dyn_cast<MemTransferInst>(&instruction)) return {transfer->getRawDest(), transfer->getRawSource()};
    if (auto *set = dyn_cast<MemSetInst>(&instruction)) return {set->getRawDest()};
    return {};
}

constexpr char builtinDomainName[] = "vexa.builtins";

}  // namespace

PreservedAnalyses BuiltinAliasPass::run(Module &module, ModuleAnalysisManager &) {
    SmallPtrSet<const GlobalVariable *, 8> builtins;
    for (const char *name : builtinNames) {
        const GlobalVariable *global = module.getGlobalVariable(name, true);
        if (global == nullptr) continue;
        SmallPtrSet<const Value *, 16> visited;
        if (!onlyAccessed(*global, visited)) return PreservedAnalyses::all();
        builtins.insert(global);
    }
    if (builtins.empty()) return PreservedAnalyses::all();

    MDBuilder metadata(module.getContext());
    MDNode *domain = metadata.createAnonymousAliasScopeDomain(builtinDomainName);
    MDNode *scope = MDNode::get(module.getContext(), {metadata.createAnonymousAliasScope(domain, "built-ins")});
    bool changed = false;
    for (Function &function : module) {
        for (Instruction &instruction : instructions(function)) {
            const SmallVector<const Value *, 2> addresses = accessedAddresses(instruction);
            if (addresses.empty()) continue;
            bool touchesBuiltin = false;
            for (const Value *address : addresses) touchesBuiltin |= isBuiltinAddress(address, builtins);
            addToList(instruction, touchesBuiltin ? LLVMContext::MD_alias_scope : LLVMContext::MD_noalias, scope);
            changed = true;
        }
    }
    return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
}

bool orderBuiltinAccessesAcrossThreads(Function &function) {
    bool changed = false;
    for (Instruction &instruction : instructions(function)) {
        if (instruction.getMetadata(LLVMContext::MD_access_group) == nullptr || !accessesBuiltin(instruction)) continue;
        instruction.setMetadata(LLVMContext::MD_access_group, nullptr);
        changed = true;
    }
    return changed;
}

namespace {

/// True when `scope` is (a copy of) the built-ins' scope: its domain bears the pass's name.
bool isBuiltinScope(const MDNode *scope) {
    if (scope == nullptr || scope->getNumOperands() < 2) return false;
    const MDNode *domain = AliasScopeNode(scope).getDomain();
    const auto *name = domain && domain->getNumOperands() > 1 ? dyn_cast<MDString>(domain->getOperand(1)) : nullptr;
    return name != nullptr && name->getString() == builtinDomainName;
}

}  // namespace

bool accessesBuiltin(const Instruction &instruction) {
    for (const Value *address : accessedAddresses(instruction)) {
        const auto *global = dyn_cast<GlobalVariable>(getUnderlyingObject(address, 0));
        if (global != nullptr && is_contained(builtinNames, global->getName())) return true;
    }
    return false;
}

bool isMarkedOutsideBuiltins(const Instruction &instruction) {
    const MDNode *list = instruction.getMetadata(LLVMContext::MD_noalias);
    return list != nullptr && any_of(list->operands(), [](const MDOperand &operand) {
               return isBuiltinScope(dyn_cast_or_null<MDNode>(operand.get()));
           });
}

void markAccessesOutsideBuiltins(Function &function) {
    // The scope list is the one the built-ins' own accesses carry.
    MDNode *scope = nullptr;
    for (Instruction &instruction : instructions(function)) {
        MDNode *list = instruction.getMetadata(LLVMContext::MD_alias_scope);
        if (list == nullptr || !isa<LoadInst>(instruction)) continue;
        for (const MDOperand &operand : list->operands()) {
            const auto *candidate = dyn_cast<MDNode>(operand);
            if (isBuiltinScope(candidate)) {
                scope = MDNode::get(function.getContext(), {const_cast<MDNode *>(candidate)});
                break;
            }
        }
        if (scope != nullptr) break;
    }
    if (scope == nullptr) return;
    for (Instruction &instruction : instructions(function)) {
        if (!accessedAddresses(instruction).empty() && !accessesBuiltin(instruction))
            addToList(instruction, LLVMContext::MD_noalias, scope);
    }
}

// Note [One scope for the built-ins]
// Inlining gives the inlined body fresh copies of every alias scope it carries (scopes made for one
// call's noalias arguments must not speak for another call's). The built-ins' scope is not of that
// kind: it states one fact of the whole module. But once a block loop's body is inlined into the
// skeleton's loop over the threads, the skeleton's accesses and the body's carry different copies,
// and a store of the skeleton marked as touching no built-in (its resume words) says nothing of the
// body's reads of blockIdx and gridDim: they stay in the loop and are read again for every thread.
// Putting the copies back together restores what the pass said, for the reads of built-ins. Their
// writes (the skeleton's threadIdx and current thread before each thread's turn) leave the scope
// instead: said to be untouched by device memory, the current thread's store would be written once
// after the loop, and a fault in device code, which the compiler cannot see, would then name a
// thread that ran before the one that faulted.
bool unifyBuiltinScopes(Function &function) {
    MDNode *canonical = nullptr;
    bool changed = false;
    for (Instruction &instruction : instructions(function)) {
        const bool writes = isa<StoreInst>(instruction);
        for (const unsigned kind : {LLVMContext::MD_alias_scope, LLVMContext::MD_noalias}) {
            MDNode *list = instruction.getMetadata(kind);
            if (list == nullptr) continue;
            SmallVector<Metadata *, 4> scopes;
            bool replaced = false;
            for (const MDOperand &operand : list->operands()) {
                Metadata *scope = operand.get();
                if (auto *node = dyn_cast_or_null<MDNode>(scope); isBuiltinScope(node)) {
                    if (writes && kind == LLVMContext::MD_alias_scope) {
                        replaced = true;
                        continue;
                    }
                    if (canonical == nullptr) canonical = node;
                    if (node != canonical) replaced = true;
                    scope = canonical;
                }
                if (!is_contained(scopes, scope)) scopes.push_back(scope);
                else replaced = true;
            }
            if (!replaced) continue;
            instruction.setMetadata(kind, scopes.empty() ? nullptr : MDNode::get(function.getContext(), scopes));
            changed = true;
        }
    }
    return changed;
}

}  // namespace VexaCompiler
