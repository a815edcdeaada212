#pragma once

#include "common/elf_info.h"
#include "core/emulator_settings.h"
#include "core/libraries/kernel/process.h"

namespace Test {

/// The kernel answers Neo mode as asked while the scope lives (the setting and the game's
/// attribute), and plain mode afterwards.
class NeoScope {
public:
    explicit NeoScope(bool neo) { Set(neo); }
    ~NeoScope() { Set(false); }
    NeoScope(const NeoScope&) = delete;
    NeoScope& operator=(const NeoScope&) = delete;

private:
    static void Set(bool neo) {
        EmulatorSettingsImpl::GetInstance()->SetNeoMode(neo);
        auto& info = Common::ElfInfo::Instance();
        info.initialized = true;
        info.psf_attributes = neo ? 0x800000 : 0;
        Libraries::Kernel::ResetNeoModeCache();
    }
};

} // namespace Test
