/*
 * Calls the character devices and the logger directly, without a file system around them, and
 * compares their results with the kernel's error codes. One table runs the same calls on every
 * character device and differs only in whether reads deliver data. The logger is checked for what
 * it refuses and for how it cuts a stream of bytes into log lines.
 */
#include "core/file_sys/devices/character_device.h"
#include "core/file_sys/devices/logger.h"
#include "support/log_capture.h"
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace Core::Devices;

// Results are signed, so the codes are negative and cannot be confused with a byte count. The low
// byte is the errno value: 9, 22 and 14 here.
constexpr s32 BadF = static_cast<s32>(0x80020009u);
constexpr s32 Inval = static_cast<s32>(0x80020016u);
constexpr s32 Fault = static_cast<s32>(0x8002000Eu);

TEST(DevicesTest, ReadsAndWritesOfTheCharacterDevices) {
    struct Case {
        const char* name;
        std::shared_ptr<BaseDevice> device;
        bool reads_fill; // reads return the full count
        bool reads_zero;
    };
    const Case cases[] = {
        {"zero", ZeroDevice::Create(3, "/dev/zero", 0, 0), true, true},
        {"random", RandomDevice::Create(4, "/dev/random", 0, 0), true, false},
        {"urandom", URandomDevice::Create(5, "/dev/urandom", 0, 0), true, false},
        {"srandom", SRandomDevice::Create(6, "/dev/srandom", 0, 0), true, false},
        {"rng", RngDevice::Create(7, "/dev/rng", 0, 0), true, false},
        {"console", ConsoleDevice::Create(8, "/dev/console", 0, 0), false, false},
        {"deci_tty", DeciTtyDevice::Create(9, "/dev/deci_tty6", 0, 0), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with a value other than 0, so the zeros expected from the zero device must come
        // from the read.
        std::vector<u8> buf(64, 0xCC);
        const s64 got = c.device->read(buf.data(), buf.size());
        EXPECT_EQ(got, c.reads_fill ? 64 : 0);
        if (c.reads_zero) {
            EXPECT_EQ(buf, std::vector<u8>(64, 0));
        }
        EXPECT_EQ(c.device->write("hello\n", 6), 6);
        // Two neighbouring pieces of 8 bytes, so a full transfer adds up to 16.
        OrbisKernelIovec iov[2] = {{buf.data(), 8}, {buf.data() + 8, 8}};
        EXPECT_EQ(c.device->readv(iov, 2), c.reads_fill ? 16 : 0);
        EXPECT_EQ(c.device->writev(iov, 2), 16);
        EXPECT_EQ(c.device->readv(nullptr, 2), Inval);
        // A device that delivers nothing never touches the buffer, so a null one gives 0 and not a
        // fault.
        EXPECT_EQ(c.device->read(nullptr, 4), c.reads_fill ? Fault : 0);
        OrbisKernelStat st{};
        EXPECT_EQ(c.device->fstat(&st), 0);
        // The file type bits of the mode: 0x2000 marks a character device.
        EXPECT_EQ(st.st_mode & 0xF000, 0x2000);
        EXPECT_EQ(c.device->ftruncate(0), Inval);
    }
    EXPECT_EQ(static_cast<CharacterDevice&>(*cases[0].device).GetHandle(), 3u);
}

TEST(DevicesTest, LoggerRefusesEverythingButWrites) {
    Logger logger{"stdout", false};
    EXPECT_EQ(logger.pwrite("abc", 3, 100), 3);
    const char part[] = "x\n";
    // The second piece takes just the "x", giving 2 + 1 = 3 bytes.
    OrbisKernelIovec iov[2] = {{const_cast<char*>(part), 2}, {const_cast<char*>(part), 1}};
    EXPECT_EQ(logger.writev(iov, 2), 3);
    EXPECT_EQ(logger.write(nullptr, 3), Fault);
    EXPECT_EQ(logger.pwritev(iov, 2, 0), BadF);
    EXPECT_EQ(logger.preadv(iov, 2, 0), BadF);
    EXPECT_EQ(logger.readv(iov, 2), BadF);
    EXPECT_EQ(logger.lseek(0, 0), BadF);
    OrbisKernelStat st{};
    EXPECT_EQ(logger.fstat(&st), BadF);
    EXPECT_EQ(logger.ftruncate(0), BadF);
    EXPECT_EQ(logger.getdents(nullptr, 512, nullptr), BadF);
}

TEST(DevicesTest, LoggerLogsLinesAndSplitsOnesWithoutAnEnd) {
    ::Test::LogCapture capture;
    {
        // The inner block ends the logger's life before the final count, so anything it still
        // holds must be out by then.
        Logger logger{"stdout", false};
        EXPECT_EQ(logger.write("one\r\ntwo", 8), 8);
        EXPECT_TRUE(capture.Contains("[stdout] one"));
        // Without a line end the text is held back, although the write already counted it.
        EXPECT_FALSE(capture.Contains("[stdout] two"));
        // A guest that never ends its line is logged in bounded pieces.
        const std::string endless(3 * 4096, 'z');
        EXPECT_EQ(logger.write(endless.data(), endless.size()), static_cast<s64>(endless.size()));
        EXPECT_GE(capture.Count("[stdout] "), 3u);
    }
    // The run of z continued the same line, so "two" appears once, at its start.
    EXPECT_EQ(capture.Count("[stdout] two"), 1u);
}

} // namespace
