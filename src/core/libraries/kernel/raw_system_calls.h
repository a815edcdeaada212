#pragma once

namespace Libraries::Kernel {

/// Lets the kernel answer the raw system calls it implements (writev and mmap, by the console
/// kernel's numbers 121 and 477) where guest code makes them itself; the others stay refused.
void RegisterRawSystemCalls();

} // namespace Libraries::Kernel
