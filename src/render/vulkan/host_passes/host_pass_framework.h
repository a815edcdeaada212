#pragma once

// What every host pass shares: the lookups into the game's draw (the images bound to its
// pixel shader, its colour target, constants and sampler descriptors its shaders would read,
// the full-screen triangle), the component order of a colour target (the export map), and the
// two reports: LeftToGame (why a draw is left to the game, at most 8 lines per counter) and
// LogOnce (a pass's first two runs).

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <fmt/format.h>
#include "common/logging/log.h"
#include "common/types.h"
#include "render/vulkan/host_passes/host_pass_context.h"

namespace Shader {
struct SamplerResource;
}

namespace Render::Vk::HostPasses {

struct PassInput;

/// A format's name as the Vulkan bindings spell it ("B8G8R8A8Unorm"; "invalid ( 0x.. )").
std::string FormatName(VkFormat format);

/// The image bound at image slot of the game's pixel shader and its view for sampling; null
/// for a slot past the shader's images, a null descriptor or a storage image.
Image* FindInputImage(const HostPassContext& context, u32 slot, VkImageView& view);
/// The images at slots 0 to 3 of the game's pixel shader, in that order, into inputs; false
/// after an "input {} {}" report at the first slot whose image is missing or is the target
/// (later slots are not looked up).
bool FindFourInputs(const HostPassContext& context, const Image& target,
                    std::array<PassInput, 4>& inputs, std::string_view pass, u32* counter);
/// Whether the image's format can be filtered linearly (no depth format can on some devices).
/// The first time a pass meets one that cannot (noted false before), an INFO line says that
/// the pass samples it by nearest.
bool FiltersLinearly(const HostPassContext& context, const Image& image, std::string_view pass,
                     bool& noted);
/// Integer formats end in "int" in the bindings' names (Uint, Sint), scaled ones in "scaled":
/// a pass's float results and samplers do not fit them.
bool IsIntegerFormat(VkFormat format);
/// Why an input cannot be sampled by a pass (multisampled, not a plain 2D image, or of an
/// integer format); empty when it can.
std::optional<std::string> InputProblem(const Image& image);

/// One dword of the shader's first constant buffer, read from guest memory after the size
/// check; false when the buffer is missing, too short or not readable.
bool ReadConstant(const HostPassContext& context, const Shader::Info& info, u32 index, u32& out);
bool ReadConstants(const HostPassContext& context, const Shader::Info& info, u32 buffer,
                   u32 first, std::span<u32> out);
/// The game's sampler descriptor for the calling thread's draw, fixed up as the shader's
/// resource says (the null sampler: four zeros).
std::array<u32, 4> ReadSamplerSharp(const Shader::SamplerResource& sampler,
                                    const Shader::Info& info);

/// The view of colour target 0 as an attachment the pass can draw (and, when it blends,
/// blend) into; none after a "target {} (draw {}x{})" report naming the format.
std::optional<ImageViewInfo> ColorTargetView(const HostPassContext& context,
                                             const HostPassDraw& draw, const Image& target,
                                             std::string_view pass, u32* counter, bool blends);

/// The guest address of the vertex shader's constant buffer that holds the full-screen
/// triangle (positions and texture coordinates exactly as the game's post passes draw it).
std::optional<VAddr> FindFullScreenTriangle(const HostPassContext& context);
/// Colour target 0 of a full-screen draw of the draw's size, or null after a report.
Image* FindFullScreenTarget(const HostPassContext& context, const HostPassDraw& draw,
                            std::string_view pass, u32* counter);

/// The target's component selectors (0 zero, 1 one, 4 to 7 R to A) for channels R, G, B, A
/// from its register block (BASE to INFO).
void TargetSwizzle(const u32* cb_regs, std::array<u8, 4>& out);
/// Byte i: the component of a pass's result written to target channel i. A format without
/// components gives the identity 0x03020100.
u32 ExportMap(u32 cb_color_info);

/// The number format (texture numbering: 9 for sRGB) and the number conversion of a colour
/// target from its register block (BASE to INFO): integer formats read as scaled, 32-bit
/// unsigned channels as unorm.
u32 TargetNumberFormat(const u32* cb_regs);
u32 TargetNumberConversion(const u32* cb_regs);

inline constexpr u32 MaxReports = 8;

template <typename... Args>
void LeftToGame(u32* counter, std::string_view pass, fmt::format_string<Args...> format,
                Args&&... args) {
    const u32 n = ++*counter;
    if (n <= MaxReports &&
        Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, Common::Log::Level::Warning)) {
        Common::Log::FmtLogMessage(Common::Log::Class::Render_Vulkan, Common::Log::Level::Warning,
                                   __FILE__, __LINE__, "LeftToGame",
                                   "Host pass {}: left to the game, {}", pass,
                                   fmt::format(format, std::forward<Args>(args)...));
    }
}

/// The pass's first two runs at INFO, with the target's format.
void LogOnce(u32* counter, std::string_view pass, const HostPassDraw& draw, VkFormat target_format,
             u32 export_map, std::string_view suffix);

} // namespace Render::Vk::HostPasses
