#include "emulator/translator_faults.h"
#include "core/signals.h"

namespace Core {

void SrtWalkerFaults::RegisterHandler(Handler handler) {
    // Priority 1: after the handlers that only watch faults, before the guest's own.
    SignalDispatch::Instance().RegisterAccessViolationHandler(handler, 1);
}

bool SrtWalkerFaults::Defer(DeferredWork work, u64 a, u64 b, u64 c) {
    return SignalDispatch::Defer(work, a, b, c);
}

void SrtWalkerMapWatch::MapMemory(VAddr address, u64 size) {
    Shader::IR::RestoreSrtWalkerLoads(address, size);
}

void SrtWalkerMapWatch::ReprotectRange(VAddr address, u64 size, bool read, bool, bool) {
    if (read) {
        Shader::IR::RestoreSrtWalkerLoads(address, size);
    }
}

} // namespace Core
