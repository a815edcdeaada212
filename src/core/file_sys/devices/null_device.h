#pragma once

#include "core/file_sys/devices/character_device.h"
#include <memory>

namespace Core::Devices {

/// "/dev/null": writes are accepted and discarded, reads are at end of file.
class NullDevice final : public CharacterDevice {
public:
    explicit NullDevice(u32 handle) : CharacterDevice{handle} {}
    static std::shared_ptr<BaseDevice> Create(u32 handle, const char* path, s32 flags, u16 mode);
    s64 read(void* buf, u64 nbytes) override;
    s64 write(const void* buf, u64 nbytes) override;
};

} // namespace Core::Devices
