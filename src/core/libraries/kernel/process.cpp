#include "core/libraries/kernel/process.h"

#include "common/elf_info.h"
#include "core/libraries/kernel/orbis_error.h"

namespace Libraries::Kernel {

s32 GetCompiledSdkVersion(s32* ver) {
    if (ver == nullptr) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    *ver = static_cast<s32>(Common::ElfInfo::Instance().sdk_ver);
    return 0;
}

} // namespace Libraries::Kernel
