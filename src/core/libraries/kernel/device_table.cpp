/*
 * Resolves guest "/dev" paths to the factories that make their devices. One table, built on first
 * use, pairs each name with a device class's Create function or with a SharedStream closure, and
 * FindDeviceFactory scans it and returns a pointer into it. A lookup makes no device; that happens
 * when the caller invokes the factory.
 */
#include "core/libraries/kernel/device_table.h"
#include "core/file_sys/devices/character_device.h"
#include "core/file_sys/devices/null_device.h"
#include "core/file_sys/handle_table.h"
#include <map>
#include <string>

namespace Libraries::Kernel {

namespace {

using Core::Devices::BaseDevice;

// The standard streams' names share the logger device of descriptor 0, 1 or 2.
DeviceFactory SharedStream(s32 fd) {
    return [fd](u32, const char*, s32, u16) -> std::shared_ptr<BaseDevice> {
        // The record is looked up at each open, not when the table is built, so the name follows
        // the device its descriptor holds at that moment.
        const auto record = Core::FileSys::GetHandleTable().GetFile(fd);
        if (record && record->device) {
            return record->device;
        }
        // Without the standard streams (a test without start-up) nothing would log them.
        return std::make_shared<Core::Devices::NullDevice>(static_cast<u32>(fd));
    };
}

const std::map<std::string, DeviceFactory, std::less<>>& Factories() {
    static const std::map<std::string, DeviceFactory, std::less<>> table{
        {"/dev/stdin", SharedStream(0)},
        {"/dev/stdout", SharedStream(1)},
        {"/dev/stderr", SharedStream(2)},
        {"/dev/fd/0", SharedStream(0)},
        {"/dev/fd/1", SharedStream(1)},
        {"/dev/fd/2", SharedStream(2)},
        {"/dev/deci_stdin", SharedStream(0)},
        {"/dev/deci_stdout", SharedStream(1)},
        {"/dev/deci_stderr", SharedStream(2)},
        {"/dev/null", &Core::Devices::NullDevice::Create},
        {"/dev/urandom", &Core::Devices::URandomDevice::Create},
        {"/dev/random", &Core::Devices::RandomDevice::Create},
        {"/dev/srandom", &Core::Devices::SRandomDevice::Create},
        {"/dev/console", &Core::Devices::ConsoleDevice::Create},
        {"/dev/deci_tty6", &Core::Devices::DeciTtyDevice::Create},
        {"/dev/deci_tty7", &Core::Devices::DeciTtyDevice::Create},
        {"/dev/rng", &Core::Devices::RngDevice::Create},
        {"/dev/zero", &Core::Devices::ZeroDevice::Create},
    };
    return table;
}

} // namespace

const DeviceFactory* FindDeviceFactory(std::string_view path) {
    for (const auto& [name, factory] : Factories()) {
        // A prefix test, not equality: "/dev/null0" also finds the factory of "/dev/null".
        if (path.starts_with(name)) {
            // Points into the static table, so the caller must not free it.
            return &factory;
        }
    }
    return nullptr;
}

} // namespace Libraries::Kernel
