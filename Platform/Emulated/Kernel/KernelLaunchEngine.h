// The emulated kernel engine's contract: registered kernels, launches on streams, stored launches
// for graphs, module kernels for the emulated driver, and the per-launch context device code reaches.
#pragma once

#include "Runtime/StreamOperation.h"
#include "VexaEmulation/KernelRegistration.h"

#include <cuda_runtime.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace VexaEmulation {

/// Runs the body of one CUDA thread: calls `function` with the parameter values that
/// `kernelParams[i]` point at (the `void**` form of cudaLaunchKernel and cuLaunchKernel). The
/// engine calls it once per thread with the thread's built-ins already set; the values stay valid and
/// unchanged for the whole launch. Runtime kernels get one instantiation per signature (see
/// VexaEmulation/KernelRegistration.h); generated modules export one per `extern "C" __global__` entry.
using KernelTrampoline = KernelTrampolineFunction;

/// A registered kernel. Entries live until they are unregistered (module kernels) or until the
/// process ends (runtime kernels); a `const KernelEntry&` handed out stays valid that long. The
/// entry's address doubles as its cudaKernel_t / cudaFunction_t / CUfunction handle.
struct KernelEntry {
    /// Demangled function name for runtime kernels, the entry name for module kernels. A runtime
    /// kernel's is looked up on first use: the search of a large library's symbols takes about a
    /// millisecond, and registration (at a kernel's first launch) is on the way of every program,
    /// while names are needed only for messages.
    const std::string &name() const;
    /// The registration's own spelling until name() has looked the symbol up, then the name.
    mutable std::string knownName;
    mutable std::once_flag nameLookup;
    /// Identity: the host function address of a runtime kernel, the module's entry address of a
    /// driver kernel.
    const void *function = nullptr;
    KernelTrampoline trampoline = nullptr;
    /// The kernel's own thread loop, for runtime kernels registered by name and the entries of
    /// run-time compiled modules (Note [Thread loops of known kernels]); null otherwise, when every
    /// thread goes through the trampoline.
    std::atomic<KernelThreadLoopFunction> threadLoop{nullptr};
    /// The kernel's block loop (Note [Block loops] in VexaEmulation/BlockLoop.h), for the same kernels
    /// when their code was compiled with block loops; null otherwise. The engine clears it when it
    /// finds the kernel is not resumable.
    mutable std::atomic<KernelThreadLoopFunction> blockLoop{nullptr};
    /// Size and alignment of each parameter, in declaration order.
    std::vector<size_t> parameterSizes;
    std::vector<size_t> parameterAlignments;
    /// Owner of a module kernel (the emulated driver's module), null for runtime kernels.
    const void *module = nullptr;
    /// cudaFuncAttributeMaxDynamicSharedMemorySize, as set by cudaFuncSetAttribute (default 48 KiB).
    std::atomic<int> maxDynamicSharedBytes{48 * 1024};
    /// cudaFuncAttributePreferredSharedMemoryCarveout (-1: no preference).
    std::atomic<int> preferredSharedCarveout{-1};
    /// cudaFuncAttributeRequiredClusterWidth/Height/Depth and NonPortableClusterSizeAllowed are
    /// accepted and stored; clusters of one block are all the emulation runs.
    std::atomic<int> requiredClusterWidth{0}, requiredClusterHeight{0}, requiredClusterDepth{0};
    std::atomic<int> nonPortableClusterSizeAllowed{0};
    std::atomic<int> clusterSchedulingPolicyPreference{0};
    /// Set once the kernel was named for running on fibers (Note [Kernel paths]).
    mutable std::atomic<bool> namedForFibers{false};
};

/// An owned copy of a launch's parameter values, laid out by the entry's sizes and alignments, with
/// the `void**` view that cudaLaunchKernel / cuLaunchKernel / graph node queries hand out. The view
/// and the values share one heap block, so a launch copies its arguments with one allocation.
class KernelArguments {
public:
    KernelArguments() = default;
    /// Copies the values `kernelParams[i]` point at (sizes from `entry`). `kernelParams` may be null
    /// only for a kernel without parameters.
    KernelArguments(const KernelEntry &entry, void *const *kernelParams);
    KernelArguments(const KernelArguments &other);
    KernelArguments &operator=(const KernelArguments &other);
    KernelArguments(KernelArguments &&other) noexcept;
    KernelArguments &operator=(KernelArguments &&other) noexcept;

    /// Pointers to each stored value (stable until this object is assigned or destroyed).
    void **pointers() { return count_ == 0 ? nullptr : reinterpret_cast<void **>(block_.get()); }
    void *const *pointers() const { return count_ == 0 ? nullptr : reinterpret_cast<void *const *>(block_.get()); }
    size_t count() const { return count_; }

private:
    /// The block's units before the values: the pointer view, rounded up to whole units.
    size_t viewUnits() const { return (count_ * sizeof(void *) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t); }
    unsigned char *values() const { return reinterpret_cast<unsigned char *>(block_.get() + viewUnits()); }

    /// `count_` pointers, then the values they point at.
    std::unique_ptr<std::max_align_t[]> block_;
    size_t blockUnits_ = 0;
    size_t count_ = 0;
};

/// Everything a launch needs, stored: a stream launch carries one of these as its StreamOperation
/// description, and a graph kernel node keeps one (its exec updates replace `arguments`).
struct KernelLaunchDescription {
    const KernelEntry *entry = nullptr;
    dim3 grid{1, 1, 1};
    dim3 block{1, 1, 1};
    size_t dynamicSharedBytes = 0;
    KernelArguments arguments;
    /// Launched with the device-updatable kernel node attribute (runtime attribute 13, driver
    /// CU_LAUNCH_ATTRIBUTE_DEVICE_UPDATABLE_KERNEL_NODE): graph capture makes the node device-updatable
    /// and writes its device handle to `*deviceNodeOut` (the caller's attribute value) when non-null.
    bool deviceUpdatable = false;
    cudaGraphDeviceNode_t *deviceNodeOut = nullptr;
};

/// Launch attributes that change what a launch is (rather than how fast it runs).
struct KernelLaunchOptions {
    bool deviceUpdatable = false;
    cudaGraphDeviceNode_t *deviceNodeOut = nullptr;
};

/// The launch the calling CUDA thread belongs to; reachable from device code through
/// currentKernelLaunch(). Graph launches fill `graphExecutionContext` with their own state so that
/// the device-side graph calls (cudaGraphSetConditional, cudaGraphKernelNodeSetGridDim,
/// cudaGraphKernelNodeSetEnabled, cudaGraphKernelNodeSetParam) find the executing graph; stream
/// launches leave it null. Those device calls are declared by the device prelude
/// (Device/DeviceGraphFunctions.h); the engine defines them weakly (Kernel/KernelDeviceGraphDefaults.cpp)
/// and the graph emulation's strong definitions replace them.
struct KernelLaunchContext {
    const KernelLaunchDescription *launch = nullptr;
    int device = 0;
    void *graphExecutionContext = nullptr;
    /// How its threads ran so far (a KernelPath): the blocks raise it, never lower it.
    mutable std::atomic<uint8_t> path{0};
};

// Note [Kernel paths]: a block runs either wholly on its kernel's thread loop (Note [Thread loops of
// known kernels]: one stack, no fiber switch, the kernel called directly), wholly as its kernel's
// block loop (Note [Block loops]: one stack for a kernel whose threads wait), or partly on fibers, where
// every thread costs a call through the trampoline and every wait a fiber switch. Which path a launch
// took is counted (kernelPathCounts in VexaEmulation/TestHooks.h) and, with
// VEXA_EMULATION_REPORT_FIBER_KERNELS=1, every kernel whose threads ran on fibers is named once on
// standard error with the reason, so that the kernels worth rewriting (or teaching the engine about)
// can be found.
/// The path of a launch, ordered by how much of it the thread loop could not run (a launch keeps the
/// highest any block reached).
enum class KernelPath : uint8_t {
    /// Every thread ran on the kernel's thread loop.
    ThreadLoop,
    /// The blocks ran as the kernel's block loop (Note [Block loops]): no fibers either.
    BlockLoop,
    /// Some thread called into the engine (a barrier, a warp collective, __activemask, a trap or an
    /// exit), and the engine finished it on a fiber.
    FibersForEngineCalls,
    /// A pointer argument was not aligned for the type it points to: the loop declined the block.
    FibersForMisalignedArgument,
    /// The kernel has no thread loop (reached only through a pointer).
    FibersWithoutThreadLoop,
};

/// Counts a finished launch of `entry` that took `path`, and names the kernel once on standard error
/// when it ran on fibers and VEXA_EMULATION_REPORT_FIBER_KERNELS is 1.
void recordKernelPath(const KernelEntry &entry, KernelPath path);

// ---- Registry ---------------------------------------------------------------------------------

/// Registers a runtime kernel (idempotent: a second registration of the same function returns the
/// first entry). Called by static initialisers of kernel source files and on first launch.
const KernelEntry &registerKernel(const void *function, KernelTrampoline trampoline,
                                  std::vector<size_t> parameterSizes, std::vector<size_t> parameterAlignments,
                                  const char *name = nullptr);
/// The entry of a runtime or module kernel by its function address, or by an entry handle
/// (cudaKernel_t / cudaFunction_t); null when unknown.
const KernelEntry *findKernel(const void *functionOrHandle);
/// A runtime kernel by name (demangled, e.g. "fillKernel<float>(float*, int)" or "fillKernel" when unambiguous); null when unknown.
const KernelEntry *findKernelByName(const std::string &name);

/// Registers one `extern "C" __global__` entry of a generated module (a host-compiled .so loaded by
/// the emulated driver). `function` is the entry's address in the module, `trampoline` the module's
/// parameter-marshalling function for it, `threadLoop` and `blockLoop` its thread and block loops (may
/// be null). Returns null when `module` already has an entry `name`.
const KernelEntry *registerModuleKernel(const void *module, const char *name, const void *function,
                                        KernelTrampoline trampoline, const size_t *parameterSizes,
                                        const size_t *parameterAlignments, size_t parameterCount,
                                        KernelThreadLoopFunction threadLoop = nullptr,
                                        KernelThreadLoopFunction blockLoop = nullptr);
/// The entry `name` of `module`, or null (cuModuleGetFunction answers CUDA_ERROR_NOT_FOUND).
const KernelEntry *findModuleKernel(const void *module, const char *name);
/// Drops every entry of `module` (cuModuleUnload). The caller guarantees no launch of them is still
/// pending or stored in a graph that can still run.
void unregisterModuleKernels(const void *module);

// ---- Launching --------------------------------------------------------------------------------

/// Checks a launch configuration the way the runtime does against `device`'s properties and the
/// entry's attributes: cudaErrorInvalidConfiguration for bad grid/block dimensions,
/// cudaErrorInvalidValue for too much dynamic shared memory. Records nothing.
cudaError_t validateKernelLaunch(const KernelEntry &entry, dim3 grid, dim3 block, size_t dynamicSharedBytes,
                                 int device);

/// Validates, copies the parameter values now, and submits the launch to `stream` as a
/// StreamOperation of kind Kernel (its description is the KernelLaunchDescription). Returns the
/// launch-time error; does not record it (the runtime entry points call recordError, the driver
/// entry points translate it). Execution errors (a __trap, a deadlocked barrier) become the device's
/// sticky error when the work runs.
cudaError_t launchKernelOnStream(const KernelEntry &entry, dim3 grid, dim3 block, size_t dynamicSharedBytes,
                                 cudaStream_t stream, void **kernelParams);
/// The same with launch options; a device-updatable launch on a stream that is not capturing fails
/// with cudaErrorInvalidValue (the attribute is graphs-only).
cudaError_t launchKernelOnStream(const KernelEntry &entry, dim3 grid, dim3 block, size_t dynamicSharedBytes,
                                 cudaStream_t stream, void **kernelParams, const KernelLaunchOptions &options);

/// Builds the stream operation that runs `launch` (kind Kernel, description = `launch`, brief when its
/// submitter may run it: Note [Work run by its submitter] in Streams.h). Graph launches use this with
/// their own `graphExecutionContext`.
StreamOperation makeKernelOperation(std::shared_ptr<const KernelLaunchDescription> launch, int device,
                                    void *graphExecutionContext = nullptr);

/// Runs a stored launch to completion on the calling thread and the engine's workers. Returns
/// cudaSuccess, or the fault the kernel raised (cudaErrorLaunchFailure for a __trap or a barrier
/// that can never complete, cudaErrorAssert for a failed device assertion); a fault is also raised
/// as `device`'s sticky error. Does not validate (validate at launch or node-creation time).
cudaError_t runKernelLaunch(const KernelLaunchDescription &launch, int device, void *graphExecutionContext = nullptr);

/// The launch the calling thread is running a CUDA thread of, or null outside kernels.
const KernelLaunchContext *currentKernelLaunch();

/// Releases the calling OS thread's block executor (its fibers and their stacks). A thread that ran
/// blocks calls it before it ends: released at its exit instead, the fibers would be switched to
/// while the thread is half gone, where the leak checker can no longer see what the thread holds.
void releaseKernelThreadState();

// ---- Typed registration of runtime kernels ----------------------------------------------------

/// The entry of `kernel`, registering it on first use (the same registration vexaLaunch makes).
template <typename... P>
const KernelEntry &kernelEntryOf(void (*kernel)(P...)) {
    return *kernelRegistration(kernel);
}

}  // namespace VexaEmulation
