#pragma once

// What the host device can do, as far as it steers translation. Built once per device by the
// pipeline cache and only read afterwards, from any thread.

#include "common/types.h"

namespace Shader {

struct Profile {
    u32 spirv_version = 0x00010600;
    u32 subgroup_size = 64;
    u32 max_shared_memory_size = 32768; ///< bytes of workgroup shared memory
    u32 max_viewport_width = 0;
    u32 max_viewport_height = 0;
    u32 bda_page_bits = 0;

    bool supports_native_16bit = false;
    bool supports_float64 = false;
    bool supports_explicit_vertex_parameter = false;
    bool supports_fragment_barycentric = false;
    bool needs_manual_interpolation = false;
    bool needs_export_bias = false;

    // Float controls.
    bool supports_independent_denorm_modes = false;
    bool supports_independent_rounding_modes = false;
    bool supports_denorm_preserve_f16 = false;
    bool supports_denorm_flush_f16 = false;
    bool supports_round_to_zero_f16 = false;
    bool supports_denorm_flush_f32 = false;
    bool supports_round_to_zero_f32 = false;
    bool supports_denorm_preserve_f64 = false;
    bool supports_denorm_flush_f64 = false;
    bool supports_round_to_zero_f64 = false;
    bool supports_signed_zero_inf_nan_preserve_f16 = false;
    bool supports_signed_zero_inf_nan_preserve_f32 = false;
    bool supports_signed_zero_inf_nan_preserve_f64 = false;

    // Features and extensions.
    bool supports_image_load_store_lod = false;
    /// Storage images of any format can be read through an image of unknown format.
    bool supports_storage_read_without_format = false;
    bool supports_min_lod = false;
    bool supports_buffer_fp32_atomic_min_max = false;
    bool supports_image_fp32_atomic_min_max = false;
    bool supports_buffer_int64_atomics = false;
    bool supports_shared_int64_atomics = false;
    /// Workgroup shared memory can be viewed through 16-, 32- and 64-bit elements at once.
    bool supports_workgroup_explicit_layout = false;
    bool supports_shader_clock = false;
    bool supports_stencil_export = false;
    bool supports_native_cube_calc = false;
    bool supports_trinary_minmax = false;

    /// 64-invocation compute workgroups need barriers around shared-memory accesses.
    bool needs_shared_memory_barriers = false;
    bool needs_buffer_offsets = false;
    bool needs_clip_distance_attribute = false;
    bool lower_left_origin = false;

    // The user's switches: whoever builds the profile reads them from the settings once.
    /// Translate a vertex shader's fetch shader in place instead of parsing it.
    bool inline_fetch_shader = false;
    /// Write the translator's dump files (IR program, syntax list, walker, fetch shader).
    bool dump_shaders = false;
    /// Shaders may read guest memory through its device address (constants without a
    /// flat-buffer copy).
    bool direct_memory_access = true;
};

} // namespace Shader
