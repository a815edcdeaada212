#pragma once

#include "common/types.h"
#include <functional>
#include <memory>
#include <string_view>

namespace Core::Devices {
class BaseDevice;
}

namespace Libraries::Kernel {

/// Makes the device of a new descriptor: (descriptor, path, flags, mode).
using DeviceFactory =
    std::function<std::shared_ptr<Core::Devices::BaseDevice>(u32, const char*, s32, u16)>;

/// The factory of the "/dev" name the path starts with (names in byte order; none is a prefix
/// of another), or null. "/dev/fd/10" thus opens descriptor 1's device. The table is fixed
/// and read without a lock.
const DeviceFactory* FindDeviceFactory(std::string_view path);

} // namespace Libraries::Kernel
