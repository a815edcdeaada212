#pragma once

// The command-buffer builders of the graphics-driver library: each writes a fixed sequence of
// type-3 packets at cmdbuf, filling the rest of its fixed length with a NOP, and returns 0, or
// -1 having written nothing. size is the number of dwords the game reserved. The library keeps
// no state about the game's buffers.

#include <span>
#include "common/types.h"

namespace Libraries::GnmDriver {

/// Result of the embedded-shader calls for an id they do not know.
inline constexpr s32 ORBIS_GNM_ERROR_UNKNOWN_EMBEDDED_SHADER = static_cast<s32>(0x8EEE00FF);

// Shader binding. regs is the stage's register record (word 0 the program address / 256).
s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* regs);
s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* regs, u32 modifier);
s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* regs, u32 modifier);
s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* regs);
s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* regs, u32 ls_hs_config);
s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* regs, u32 modifier);
s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* regs);
s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* regs);
s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* regs, u32 modifier);
s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* regs);
s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* regs, u32 ls_hs_config);
s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* regs);
s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* regs);
s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* regs, u32 modifier);
s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id);
s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 modifier);

/// The built-in shader programs (code, "OrbShdr" block, register copy), 256-byte aligned.
enum class EmbeddedShader : u8 { Pixel0, Pixel1, Vertex0, Count };
[[nodiscard]] std::span<const u32> EmbeddedShaderBlob(EmbeddedShader shader);

// Draws and dispatches; size must equal the builder's length.
s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 flags, u32 type);
s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags);
s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count, u32 flags);
s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 stage, u32 vertex_sgpr_offset,
                       u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u32 stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                 u32 stage, u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                                 u32 flags);
s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                      u64 count_addr, u32 stage, u32 vertex_sgpr_offset,
                                      u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z,
                         u32 flags);
s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags);
s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args_addr, u32 flags);
/// Not provided: the reservation becomes one NOP and the call answers -1.
s32 sceGnmDrawIndexMultiInstanced(u32* cmdbuf, u32 size);
s32 sceGnmDrawIndirectCountMulti(u32* cmdbuf, u32 size);
s32 sceGnmDrawOpaqueAuto();

// Markers, waits and primitive-group control; size must equal the packet's length.
s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size);
s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size);
s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* name);
s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* name);
s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* name, u32 colour);
s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 buf_idx);
s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 addr, u32 mask, u32 func, u32 ref);
s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_size_minus_one,
                        u32 partial_vs_wave_mode, u32 wd_switch_only_on_eop_mode);
s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size);

} // namespace Libraries::GnmDriver
