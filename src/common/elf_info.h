#pragma once

#include "common/types.h"
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Common {

/// What the start-up read about the running game, handed to ElfInfo::Fill. Parameters that
/// the game's param.sfo lacks are left empty and take their fallbacks.
struct GameParams {
    std::optional<std::string> content_id;  ///< "CONTENT_ID"
    std::optional<std::string> title_id;    ///< "TITLE_ID"
    std::optional<std::string> title;       ///< "TITLE"
    std::optional<std::string> app_version; ///< "APP_VER"
    std::optional<u32> system_version;      ///< "SYSTEM_VER"
    std::optional<u32> attributes;          ///< "ATTRIBUTE"
    u32 compiled_sdk_version = 0;           ///< From the executable's process parameters.
    std::vector<u8> splash_image;           ///< The game's pic1.png, empty when missing.
    std::filesystem::path game_folder;
};

/// The process-wide record of the running game. Filled once by the start-up before the
/// game's threads exist, read without locks afterwards. The accessors assert that it is
/// filled; the other fields are read directly.
class ElfInfo {
public:
    static constexpr u32 DefaultFirmwareVersion = 0x4700000;
    static constexpr u32 FirmwareVersionMask = 0xfff00000;
    static constexpr size_t SerialLength = 9;

    /// The process-wide record, created empty on first use.
    static ElfInfo& Instance();

    /// Fills every field from the game's parameters and marks the record filled.
    void Fill(const GameParams& params);

    /// The serial the parameters give: characters 7 to 15 of the content id when it is long
    /// enough to hold them, else the title id, else empty.
    static std::string SerialFrom(const std::optional<std::string>& content_id,
                                  const std::optional<std::string>& title_id);

    [[nodiscard]] std::string_view GameSerial() const;
    [[nodiscard]] u32 FirmwareVer() const;
    [[nodiscard]] u32 CompiledSdkVer() const;
    [[nodiscard]] u32 GetPSFAttributes() const;

    bool initialized = false;
    std::string game_serial;
    std::string title;
    std::string app_version;
    u32 firmware_ver = 0;
    u32 raw_firmware_ver = 0;
    u32 sdk_ver = 0;
    u32 psf_attributes = 0;
    std::vector<u8> splash_image;
    std::filesystem::path game_folder;
    std::vector<std::string> npcomm_ids;
    /// Service label to NP communication id.
    std::map<s32, std::string> trophy_bindings;
};

} // namespace Common
