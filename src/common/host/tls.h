#pragma once

namespace Common::Host {

/// Sets the calling thread's gs segment base (the guest's thread pointer: guest code reaches
/// its TCB through gs, glibc keeps fs). Returns false when the host refuses.
bool SetGsBase(void* base);

} // namespace Common::Host
