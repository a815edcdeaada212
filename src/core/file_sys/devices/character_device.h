#pragma once

#include "core/file_sys/devices/base_device.h"
#include <memory>
#include <string>

namespace Core::Devices {

/// Common ground of the simple console character devices: the vector and positioned forms
/// go through read and write, seeking stays at 0, and there is no listing or truncation.
class CharacterDevice : public BaseDevice {
public:
    explicit CharacterDevice(u32 handle) : handle{handle} {}

    s64 ioctl(u64 request, void* va_args) override;
    s64 readv(const OrbisKernelIovec* iov, s32 iovcnt) override;
    s64 writev(const OrbisKernelIovec* iov, s32 iovcnt) override;
    s64 preadv(const OrbisKernelIovec* iov, s32 iovcnt, s64 offset) override;
    s64 pwritev(const OrbisKernelIovec* iov, s32 iovcnt, s64 offset) override;
    s64 lseek(s64 offset, s32 whence) override;
    s32 fstat(OrbisKernelStat* sb) override;
    s32 fsync() override;
    s32 ftruncate(s64 length) override;
    s64 getdents(void* buf, u32 nbytes, s64* basep) override;
    s64 pwrite(const void* buf, u64 nbytes, s64 offset) override;

    u32 GetHandle() const { return handle; }

protected:
    u32 handle;
};

/// Reads fill the buffer from the host C library's random generator; writes are accepted.
/// Creating one reseeds the generator from the current time.
class RandomDevice : public CharacterDevice {
public:
    explicit RandomDevice(u32 handle);
    static std::shared_ptr<BaseDevice> Create(u32 handle, const char* path, s32 flags, u16 mode);
    s64 read(void* buf, u64 nbytes) override;
    s64 write(const void* buf, u64 nbytes) override;
};

class URandomDevice final : public RandomDevice {
public:
    using RandomDevice::RandomDevice;
    static std::shared_ptr<BaseDevice> Create(u32 handle, const char* path, s32 flags, u16 mode);
};

class SRandomDevice final : public RandomDevice {
public:
    using RandomDevice::RandomDevice;
    static std::shared_ptr<BaseDevice> Create(u32 handle, const char* path, s32 flags, u16 mode);
};

class RngDevice final : public RandomDevice {
public:
    using RandomDevice::RandomDevice;
    static std::shared_ptr<BaseDevice> Create(u32 handle, const char* path, s32 flags, u16 mode);
};

/// Reads give zero bytes; writes are accepted and dropped.
class ZeroDevice final : public CharacterDevice {
public:
    explicit ZeroDevice(u32 handle);
    static std::shared_ptr<BaseDevice> Create(u32 handle, const char* path, s32 flags, u16 mode);
    s64 read(void* buf, u64 nbytes) override;
    s64 write(const void* buf, u64 nbytes) override;
};

/// A terminal: what is written goes to the log (class Tty) line by line; reads find nothing.
class TerminalDevice : public CharacterDevice {
public:
    TerminalDevice(u32 handle, std::string name);
    ~TerminalDevice() override;
    s64 read(void* buf, u64 nbytes) override;
    s64 write(const void* buf, u64 nbytes) override;
    s32 fsync() override;

private:
    std::string name;
    std::string line;
};

class ConsoleDevice final : public TerminalDevice {
public:
    explicit ConsoleDevice(u32 handle) : TerminalDevice{handle, "console"} {}
    static std::shared_ptr<BaseDevice> Create(u32 handle, const char* path, s32 flags, u16 mode);
};

class DeciTtyDevice final : public TerminalDevice {
public:
    explicit DeciTtyDevice(u32 handle) : TerminalDevice{handle, "deci_tty"} {}
    static std::shared_ptr<BaseDevice> Create(u32 handle, const char* path, s32 flags, u16 mode);
};

} // namespace Core::Devices
