/*
 * Holds the running game's metadata in one shared object: Fill copies it from the parsed
 * parameters, and the getters here assert that this has happened.
 */
#include "common/elf_info.h"
#include "common/assert.h"

namespace Common {

ElfInfo& ElfInfo::Instance() {
    static ElfInfo instance;
    return instance;
}

std::string ElfInfo::SerialFrom(const std::optional<std::string>& content_id,
                                const std::optional<std::string>& title_id) {
    // A content id is "XX0000-" followed by the serial and more text; a shorter one holds
    // no serial.
    constexpr size_t Prefix = 7;
    // Needs the whole serial after the prefix; a content id that is too short falls back to the
    // title id, and with neither the serial is empty.
    if (content_id && content_id->size() >= Prefix + SerialLength) {
        return content_id->substr(Prefix, SerialLength);
    }
    return title_id.value_or(std::string{});
}

// Replaces every field it sets, with defaults for absent values, so a second call keeps nothing of
// the first in them. The flag is set last, but nothing here locks, so fill before other threads
// read.
void ElfInfo::Fill(const GameParams& params) {
    game_serial = SerialFrom(params.content_id, params.title_id);
    title = params.title.value_or("Unknown title");
    app_version = params.app_version.value_or("Unknown version");
    raw_firmware_ver = params.system_version.value_or(DefaultFirmwareVersion);
    // The unmasked version stays in raw_firmware_ver; FirmwareVer returns the masked one.
    firmware_ver = raw_firmware_ver & FirmwareVersionMask;
    sdk_ver = params.compiled_sdk_version;
    psf_attributes = params.attributes.value_or(0);
    splash_image = params.splash_image;
    game_folder = params.game_folder;
    initialized = true;
}

std::string_view ElfInfo::GameSerial() const {
    ASSERT(initialized);
    return game_serial;
}

u32 ElfInfo::FirmwareVer() const {
    ASSERT(initialized);
    return firmware_ver;
}

u32 ElfInfo::CompiledSdkVer() const {
    ASSERT(initialized);
    return sdk_ver;
}

u32 ElfInfo::GetPSFAttributes() const {
    ASSERT(initialized);
    return psf_attributes;
}

} // namespace Common
