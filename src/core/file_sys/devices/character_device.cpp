/*
 * Gives the simple character devices their shared behaviour. Vector and positioned calls in the
 * base class end in the virtual read and write, so a derived device supplies only those two and
 * gets the other forms from them. The random devices draw on the C library's process-wide
 * generator. Terminal devices gather text in a line buffer, which a newline, fsync or destruction
 * passes to the log.
 */
#include "core/file_sys/devices/character_device.h"
#include "common/logging/log.h"
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Core::Devices {

namespace {

// The generator's state belongs to the process, so this restarts the sequence for every open
// random device, not only for the one being made.
void ReseedHostRandom() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

// A null array is accepted when the count is 0, so an empty transfer returns 0 and not an error.
bool ValidVector(const OrbisKernelIovec* iov, s32 iovcnt) {
    return iovcnt >= 0 && (iovcnt == 0 || iov != nullptr);
}

} // namespace

s64 CharacterDevice::ioctl(u64, void*) {
    return 0;
}

s64 CharacterDevice::readv(const OrbisKernelIovec* iov, s32 iovcnt) {
    if (!ValidVector(iov, iovcnt)) {
        return FileSys::StatusInval;
    }
    // The first failing element ends the call with its status alone. If a random device fills 16
    // bytes for the first element and the second has a null base with a non-zero length, the
    // result is StatusFault, not 16.
    s64 total = 0;
    for (s32 i = 0; i < iovcnt; ++i) {
        const s64 result = read(iov[i].iov_base, iov[i].iov_len);
        if (result < 0) {
            return result;
        }
        total += result;
    }
    return total;
}

s64 CharacterDevice::writev(const OrbisKernelIovec* iov, s32 iovcnt) {
    if (!ValidVector(iov, iovcnt)) {
        return FileSys::StatusInval;
    }
    s64 total = 0;
    for (s32 i = 0; i < iovcnt; ++i) {
        const s64 result = write(iov[i].iov_base, iov[i].iov_len);
        if (result < 0) {
            return result;
        }
        total += result;
    }
    return total;
}

// These devices keep no position, so the offset is ignored, even a negative one.
s64 CharacterDevice::preadv(const OrbisKernelIovec* iov, s32 iovcnt, s64) {
    return readv(iov, iovcnt);
}

s64 CharacterDevice::pwritev(const OrbisKernelIovec* iov, s32 iovcnt, s64) {
    return writev(iov, iovcnt);
}

s64 CharacterDevice::pwrite(const void* buf, u64 nbytes, s64) {
    return write(buf, nbytes);
}

s64 CharacterDevice::lseek(s64, s32) {
    return 0;
}

s32 CharacterDevice::fstat(OrbisKernelStat* sb) {
    if (sb == nullptr) {
        return FileSys::StatusFault;
    }
    *sb = {};
    // 0x2000 is the file type and 0x1B6 is octal 666. The other fields keep the zero from the
    // clear above.
    sb->st_mode = 0x21B6; // character device, read and write for everyone
    return 0;
}

s32 CharacterDevice::fsync() {
    return 0;
}

s32 CharacterDevice::ftruncate(s64) {
    return FileSys::StatusInval;
}

s64 CharacterDevice::getdents(void*, u32, s64*) {
    return FileSys::StatusInval;
}

RandomDevice::RandomDevice(u32 handle) : CharacterDevice{handle} {
    ReseedHostRandom();
}

s64 RandomDevice::read(void* buf, u64 nbytes) {
    if (nbytes != 0 && buf == nullptr) {
        return FileSys::StatusFault;
    }
    auto* out = static_cast<u8*>(buf);
    for (u64 i = 0; i < nbytes; ++i) {
        out[i] = static_cast<u8>(std::rand() & 0xFF);
    }
    return static_cast<s64>(nbytes);
}

// The buffer is not looked at, so a null one is accepted here, unlike in TerminalDevice::write.
s64 RandomDevice::write(const void*, u64 nbytes) {
    return static_cast<s64>(nbytes);
}

ZeroDevice::ZeroDevice(u32 handle) : CharacterDevice{handle} {
    ReseedHostRandom();
}

s64 ZeroDevice::read(void* buf, u64 nbytes) {
    if (nbytes != 0 && buf == nullptr) {
        return FileSys::StatusFault;
    }
    std::memset(buf, 0, nbytes);
    return static_cast<s64>(nbytes);
}

s64 ZeroDevice::write(const void*, u64 nbytes) {
    return static_cast<s64>(nbytes);
}

TerminalDevice::TerminalDevice(u32 handle, std::string name_)
    : CharacterDevice{handle}, name{std::move(name_)} {}

// Logs a last line that had no newline. In a destructor the call binds to this class's own fsync,
// and line is still alive because members are destroyed after the body.
TerminalDevice::~TerminalDevice() {
    fsync();
}

s64 TerminalDevice::read(void*, u64) {
    return 0;
}

s64 TerminalDevice::write(const void* buf, u64 nbytes) {
    if (nbytes != 0 && buf == nullptr) {
        return FileSys::StatusFault;
    }
    const char* text = static_cast<const char*>(buf);
    // Writing "ab\r\ncd" logs "ab", keeps "cd" in line for a later call and returns 6: dropped
    // characters count as written.
    for (u64 i = 0; i < nbytes; ++i) {
        if (text[i] == '\n') {
            fsync();
        } else if (text[i] != '\r') {
            line.push_back(text[i]);
        }
    }
    return static_cast<s64>(nbytes);
}

// Blank lines make no log entry, since an empty buffer is skipped.
s32 TerminalDevice::fsync() {
    if (!line.empty()) {
        LOG_INFO(Tty, "[{}] {}", name, line);
        line.clear();
    }
    return 0;
}

// As in the other Create functions below, only the handle is used; path, flags and mode are
// ignored.
std::shared_ptr<BaseDevice> RandomDevice::Create(u32 handle, const char*, s32, u16) {
    return std::make_shared<RandomDevice>(handle);
}
std::shared_ptr<BaseDevice> URandomDevice::Create(u32 handle, const char*, s32, u16) {
    return std::make_shared<URandomDevice>(handle);
}
std::shared_ptr<BaseDevice> SRandomDevice::Create(u32 handle, const char*, s32, u16) {
    return std::make_shared<SRandomDevice>(handle);
}
std::shared_ptr<BaseDevice> RngDevice::Create(u32 handle, const char*, s32, u16) {
    return std::make_shared<RngDevice>(handle);
}
std::shared_ptr<BaseDevice> ZeroDevice::Create(u32 handle, const char*, s32, u16) {
    return std::make_shared<ZeroDevice>(handle);
}
std::shared_ptr<BaseDevice> ConsoleDevice::Create(u32 handle, const char*, s32, u16) {
    return std::make_shared<ConsoleDevice>(handle);
}
std::shared_ptr<BaseDevice> DeciTtyDevice::Create(u32 handle, const char*, s32, u16) {
    return std::make_shared<DeciTtyDevice>(handle);
}

} // namespace Core::Devices
