/*
 * Picks a ready-made module from a table to stand in for a translated game shader and hands back
 * an adjusted copy of its words. GetOwnGameShader accepts an entry when hash, hardware stage and
 * the digest of the actual translation agree. Pixel modules must then pass the effects-mode gates,
 * and their placeholder words are replaced by the mode and variant. PatchScratch::Bind runs last,
 * on the copy, because it puts in a device address that belongs to this run.
 */
#include "render/vulkan/vk_own_game_shaders.h"

#include "common/env_switch.h"
#include "common/logging/log.h"
#include "render/vulkan/game_textures/game_textures.h"
#include "render/vulkan/vk_patch_scratch.h"
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace Render::Vk {

namespace {

// Placeholders in pixel modules. GetOwnGameShader compares each word of the module with them,
// wherever it stands, so a module must not hold these values for another purpose.
constexpr u32 EffectsModeWord = 0xEFFEC7A1;
constexpr u32 VariantWord = 0xEFFEC7A2;

/// 1 enhanced, 0 native, -1 neither (also unset).
int EffectsMode() {
    static const int mode = [] {
        const std::string value = Common::GetEnvSwitch("VANTOR_EFFECTS").value_or("");
        return value == "enhanced" ? 1 : value == "native" ? 0 : -1;
    }();
    return mode;
}

// Reads the switch at every call. An unset switch and an empty one both give false, the latter
// because its first character is the terminator.
bool StartsWithZero(const char* name) {
    const char* value = Common::GetEnvSwitchText(name);
    return value != nullptr && value[0] == '0';
}

} // namespace

std::span<const OwnGameShader> BuiltInOwnGameShaders() {
    return {};
}

bool PrepareWaterModule(int effects_mode, bool (*host_pass_shader)(u64)) {
    if (effects_mode != 1 || host_pass_shader == nullptr ||
        !host_pass_shader(GameTextures::WaterShaderHash)) {
        return false;
    }
    GameTextures::StartWaves();
    return true;
}

// Hashes the bytes in the order they lie in host memory. No words give the start value itself.
u64 SpirvDigest(std::span<const u32> words) {
    u64 digest = 0xcbf29ce484222325ull;
    const auto* bytes = reinterpret_cast<const u8*>(words.data());
    for (std::size_t i = 0; i < words.size_bytes(); ++i) {
        digest = (digest ^ bytes[i]) * 0x100000001b3ull;
    }
    return digest;
}

std::optional<std::vector<u32>> GetOwnGameShader(std::span<const OwnGameShader> table, u64 hash,
                                                 Shader::HwStage stage,
                                                 std::span<const u32> translated,
                                                 bool graphics_features, PatchScratch& scratch,
                                                 bool (*host_pass_shader)(u64)) {
    static const bool enabled = !Common::GetEnvSwitch("VANTOR_GAME_SHADERS")
                                     .value_or("")
                                     .starts_with("0");
    if (!enabled || (stage != Shader::HwStage::Compute && !graphics_features)) {
        return std::nullopt;
    }
    std::optional<u64> digest;
    bool known = false;
    for (const OwnGameShader& entry : table) {
        if (entry.hash != hash || entry.stage != stage) {
            continue;
        }
        known = true;
        // Hashed at most once per call, and not at all for a shader the table does not name with
        // this stage.
        if (!digest) {
            digest = SpirvDigest(translated);
        }
        // Goes on rather than giving up: the table may hold several entries for one hash, each
        // made for another translation.
        if (*digest != entry.translation_digest) {
            continue;
        }
        if (hash == 0xBBD2D927) {
            if (StartsWithZero("VANTOR_PARTICLE_LIGHT_WALK")) {
                LOG_INFO(Render_Vulkan, "Smoke lighting: original translated vertex shader");
                return std::nullopt;
            }
            LOG_INFO(Render_Vulkan,
                     "Smoke lighting: native vertex shader with validated probe hints");
        }
        // The table's words are const, so the placeholders and the address are written into a
        // copy.
        std::vector<u32> words(entry.words.begin(), entry.words.end());
        if (stage == Shader::HwStage::Fragment) {
            const int mode = EffectsMode();
            if (mode < 0) {
                return std::nullopt;
            }
            // Comes after the mode check because PrepareWaterModule has an effect of its own: it
            // starts the waves.
            if (hash == GameTextures::WaterShaderHash &&
                !PrepareWaterModule(mode, host_pass_shader)) {
                return std::nullopt;
            }
            if ((hash == 0x9DC08A71 || hash == 0x624AF48A) &&
                (mode != 1 || StartsWithZero("VANTOR_SOFT_SHADOWS"))) {
                return std::nullopt;
            }
            static const bool tint = Common::GetEnvSwitchText("VANTOR_EFFECTS_TINT") != nullptr;
            u32 mode_value = static_cast<u32>(mode);
            u32 variant = hash == 0x49724EBB ? 1 : 0;
            if (mode == 1 && hash == 0x24DAD4BE) {
                mode_value = tint ? 2 : 1;
                variant = 0;
            }
            for (u32& word : words) {
                if (word == EffectsModeWord) {
                    word = mode_value;
                } else if (word == VariantWord) {
                    word = variant;
                }
            }
        }
        scratch.Bind(words);
        LOG_INFO(Render_Vulkan, "Game shader {:#x} used in place of the translated one ({:#x})",
                 hash, *digest);
        return words;
    }
    // Reached when the hash and stage were in the table but no digest fitted; the caller then
    // keeps its translation.
    if (known) {
        LOG_WARNING(Render_Vulkan, "Game shader {:#x}: translation changed ({:#x}), not used", hash,
                    *digest);
    }
    return std::nullopt;
}

} // namespace Render::Vk
