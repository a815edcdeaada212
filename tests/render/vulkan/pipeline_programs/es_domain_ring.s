; A domain stage for triangle patches, the tessellation constants' buffer in s[0:3]: the
; position is the output control points weighed by the tessellation coordinate (u, v, 1 - u - v),
; the colour patch constants 0-3.
; As the export stage in front of a geometry stage it writes them to the export ring (s[8:11]),
; dwords 0-3 and 4-7.
  s_buffer_load_dword s9, s[0:3], 0x1
  s_buffer_load_dword s10, s[0:3], 0x2
  s_buffer_load_dword s11, s[0:3], 0x5
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v4, s10
  v_add_i32 v5, vcc, s9, v4
  v_add_i32 v6, vcc, s9, v5
  ds_read_b32 v10, v4 offset:0
  ds_read_b32 v11, v4 offset:4
  ds_read_b32 v12, v4 offset:8
  ds_read_b32 v13, v4 offset:12
  ds_read_b32 v14, v5 offset:0
  ds_read_b32 v15, v5 offset:4
  ds_read_b32 v16, v5 offset:8
  ds_read_b32 v17, v5 offset:12
  ds_read_b32 v18, v6 offset:0
  ds_read_b32 v19, v6 offset:4
  ds_read_b32 v20, v6 offset:8
  ds_read_b32 v21, v6 offset:12
  v_mov_b32 v7, s11
  ds_read_b32 v30, v7 offset:0
  ds_read_b32 v31, v7 offset:4
  ds_read_b32 v32, v7 offset:8
  ds_read_b32 v33, v7 offset:12
  s_waitcnt lgkmcnt(0)
  v_sub_f32 v2, 1.0, v0
  v_sub_f32 v2, v2, v1
  v_mul_f32 v40, v0, v10
  v_mac_f32 v40, v1, v14
  v_mac_f32 v40, v2, v18
  v_mul_f32 v41, v0, v11
  v_mac_f32 v41, v1, v15
  v_mac_f32 v41, v2, v19
  v_mul_f32 v42, v0, v12
  v_mac_f32 v42, v1, v16
  v_mac_f32 v42, v2, v20
  v_mul_f32 v43, v0, v13
  v_mac_f32 v43, v1, v17
  v_mac_f32 v43, v2, v21
  buffer_store_dword v40, off, s[8:11], 0 offset:0 glc slc
  buffer_store_dword v41, off, s[8:11], 0 offset:4 glc slc
  buffer_store_dword v42, off, s[8:11], 0 offset:8 glc slc
  buffer_store_dword v43, off, s[8:11], 0 offset:12 glc slc
  buffer_store_dword v30, off, s[8:11], 0 offset:16 glc slc
  buffer_store_dword v31, off, s[8:11], 0 offset:20 glc slc
  buffer_store_dword v32, off, s[8:11], 0 offset:24 glc slc
  buffer_store_dword v33, off, s[8:11], 0 offset:28 glc slc
  s_endpgm
