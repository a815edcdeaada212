#pragma once

namespace Libraries::Kernel {

/// Lets the kernel answer the raw system calls it implements where guest code makes them
/// itself (by the console kernel's numbers: exit 1, read 3, open 5, close 6, writev 121, mmap
/// 477, lseek 478), through the same code as the library's functions; the others stay refused.
void RegisterRawSystemCalls();

} // namespace Libraries::Kernel
