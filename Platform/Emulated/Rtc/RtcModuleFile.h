// The anonymous in-memory file a run-time module is loaded from; see Note [Run-time module files].
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace VexaEmulation {

// Note [Run-time module files]
// A module's shared object is written to a fresh anonymous in-memory file per load, so that no path
// can be swapped underneath and nothing is left on disk, and the loader opens it by a path through
// /proc. That path is also the module's name in the loader's list of objects, which is where a
// debugger (gdb -p, gdb run) and other tools find every shared object of the process and open it to
// read its symbols. So the name must mean the same file from any process:
// - It spells the process id, "/proc/<pid>/fd/...", never "/proc/self/fd/...": from a debugger,
//   "self" is the debugger, and its descriptor of that number is whatever it holds (its event pipe,
//   on which the read never returns: gdb hung attaching to any process that had loaded a module).
// - The file stays open while the object may be mapped: a descriptor closed early gets its number
//   reused, and the name would then lead a debugger to another file of the process (a pipe, where it
//   hangs the same way). Each loaded module therefore holds one descriptor. When the last handle of
//   a module closes it, the loader may still keep the object (it does while the process exits, and
//   would for thread-local destructors of a thread still alive); that file then stays open for the
//   rest of the process.
// - The loader recognises an object it already has by its name before it looks at the file, and a
//   descriptor number is reused once free, so every load spells its name uniquely: the load's
//   sequence number is written in binary between "fd/" and the descriptor, "./" for a set bit and "/"
//   for a clear one (a prefix-free code, so no two numbers give the same text), and the kernel
//   resolves every spelling to the same file. Otherwise a second load would silently be the earlier
//   module again, sharing its __device__ variables.
// A process forked without exec keeps its parent's names: a debugger of the child reads the
// parent's files, which are the same modules while the parent still has them loaded.

/// The in-memory copy of one module's shared object, named as Note [Run-time module files] says.
class RtcModuleFile {
  public:
    /// Writes `object` to a fresh file; null when the file cannot be made or written.
    static std::unique_ptr<RtcModuleFile> write(const std::vector<char> &object);
    /// Closes the file, unless the loader still has the object after its last dlclose.
    ~RtcModuleFile();
    RtcModuleFile(const RtcModuleFile &) = delete;
    RtcModuleFile &operator=(const RtcModuleFile &) = delete;

    /// The path to dlopen the object by: its name in the loader's list for every later reader.
    const std::string &path() const { return path_; }

  private:
    RtcModuleFile(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}

    int descriptor_;
    std::string path_;
};

}  // namespace VexaEmulation
