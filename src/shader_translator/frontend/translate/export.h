#pragma once

// What the hardware does to exported values on their way out, applied at translation time:
// the number conversion of a render target or typed write, the components an export format
// keeps, and the meaning of the extra position vectors' components.

#include "common/types.h"
#include "render/amdgpu/pixel_format.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/number_conversion.h"
#include "shader_translator/runtime_info.h"
#include <array>

namespace Shader::Gcn {

/// The fields of one render target's export descriptor.
struct ColorExportInfo {
    u32 data_format;           ///< bits 0 to 5
    u32 number_format;         ///< bits 6 to 9
    u32 number_conversion;     ///< bits 10 to 12, an AmdGpu::NumberConversion
                               ///< (IR::ApplyWriteNumberConversion)
    u32 export_format;         ///< bits 13 to 16
    std::array<u8, 4> swizzle; ///< bits 32 to 63: per output channel, 4 to 7 pick a component

    static ColorExportInfo Decode(u64 descriptor);
};

/// Writes one component of a position export: Position0 as it is, the others by what the
/// vertex-output map says their components mean (outputs[0] belongs to Position1).
void ExportPosition(IR::IREmitter& ir, const std::array<VsOutputMap, 4>& outputs,
                    bool tess_emulated, IR::Attribute attribute, u32 component,
                    const IR::F32& value);

/// The components of en an uncompressed export with this export format writes.
u32 MaskFromExportFormat(u32 export_format, u32 en);

/// The number format a compressed export with this export format unpacks its halves with.
AmdGpu::NumberFormat NumberFormatCompressed(u32 export_format);

} // namespace Shader::Gcn
