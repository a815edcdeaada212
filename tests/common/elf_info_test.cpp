/*
 * Checks the record of a game's serial, title, versions and attributes: how the serial is chosen,
 * what Fill puts in for values left out, and how reads behave before a fill. The last test changes
 * the process-wide record and puts it back.
 */
#include "common/assert.h"
#include "common/elf_info.h"
#include "throw_scope.h"
#include <gtest/gtest.h>
#include <thread>

namespace {

using Common::ElfInfo;

TEST(ElfInfo, SerialComesFromTheContentIdWhenItHoldsOne) {
    struct Case {
        const char* name;
        std::optional<std::string> content_id;
        std::optional<std::string> title_id;
        const char* want;
    };
    // The serial is the nine characters after the seven of "UP0000-", so the content id needs at
    // least 16: "UP0000-CUSA5180" has 15 and yields to the title id.
    const Case cases[] = {
        {"content id", "UP0000-CUSA51807_00-VANTOREMBERLIN01", "CUSA00001", "CUSA51807"},
        {"exactly long enough", "UP0000-CUSA51807", "CUSA00001", "CUSA51807"},
        {"too short", "UP0000-CUSA5180", "CUSA00001", "CUSA00001"},
        {"empty content id", "", "CUSA00001", "CUSA00001"},
        {"title id only", std::nullopt, "CUSA00001", "CUSA00001"},
        {"neither", std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ElfInfo::SerialFrom(c.content_id, c.title_id), c.want);
    }
}

TEST(ElfInfo, FillAppliesFallbacksAndMasksTheFirmware) {
    ElfInfo info;
    info.Fill({.title_id = "CUSA51807", .compiled_sdk_version = 0x9508001});
    EXPECT_EQ(info.GameSerial(), "CUSA51807");
    EXPECT_EQ(info.title, "Unknown title");
    EXPECT_EQ(info.app_version, "Unknown version");
    EXPECT_EQ(info.raw_firmware_ver, 0x4700000u);
    EXPECT_EQ(info.FirmwareVer(), 0x4700000u);
    EXPECT_EQ(info.CompiledSdkVer(), 0x9508001u);
    EXPECT_EQ(info.GetPSFAttributes(), 0u);

    info.Fill({.title = "Game", .system_version = 0x5050031, .attributes = 0x800000});
    EXPECT_EQ(info.title, "Game");
    EXPECT_EQ(info.raw_firmware_ver, 0x5050031u);
    // The low five hex digits are dropped here, 0x5050031 becoming 0x5000000, while the raw value
    // stays whole. The fallback 0x4700000 has zeros there, so it read the same both ways above.
    EXPECT_EQ(info.FirmwareVer(), 0x5000000u);
    EXPECT_EQ(info.GetPSFAttributes(), 0x800000u);
}

TEST(ElfInfo, AccessorsRefuseAnEmptyRecord) {
    const ElfInfo info;
    {
        // While this scope lives, a failed assertion arrives as an AssertFailure exception, so one
        // test can probe all four accessors.
        TestCommon::ThrowOnAssertScope scope;
        EXPECT_THROW((void)info.GameSerial(), Common::AssertFailure);
        EXPECT_THROW((void)info.FirmwareVer(), Common::AssertFailure);
        EXPECT_THROW((void)info.CompiledSdkVer(), Common::AssertFailure);
        EXPECT_THROW((void)info.GetPSFAttributes(), Common::AssertFailure);
    }
}

// The process-wide record is one object: what is filled through it is what any thread reads.
TEST(ElfInfo, InstanceIsOneRecordForEveryThread) {
    ElfInfo& info = ElfInfo::Instance();
    // Copied so that the last line can restore it, as other tests in this process share the
    // object.
    const ElfInfo saved = info;
    info.Fill({.title_id = "CUSA51826", .compiled_sdk_version = 0x5000001});
    std::string serial;
    u32 sdk = 0;
    std::thread([&] {
        serial = ElfInfo::Instance().GameSerial();
        sdk = ElfInfo::Instance().CompiledSdkVer();
    }).join();
    EXPECT_EQ(serial, "CUSA51826");
    EXPECT_EQ(sdk, 0x5000001u);
    info = saved;
}

} // namespace
