/*
 * Lets the inherited vector and positioned calls end in a read that returns 0 and a write that
 * stores nothing.
 */
#include "core/file_sys/devices/null_device.h"

namespace Core::Devices {

std::shared_ptr<BaseDevice> NullDevice::Create(u32 handle, const char*, s32, u16) {
    return std::make_shared<NullDevice>(handle);
}

s64 NullDevice::read(void*, u64) {
    return 0;
}

s64 NullDevice::write(const void* buf, u64 nbytes) {
    if (nbytes != 0 && buf == nullptr) {
        return FileSys::StatusFault;
    }
    return static_cast<s64>(nbytes);
}

} // namespace Core::Devices
