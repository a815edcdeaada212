; A hull stage for triangle patches of three control points, the tessellation constants' buffer
; in s[0:3] (dword 0 the input and dword 1 the output control point stride, dword 2 the output
; control points' and dword 5 the patch constants' place): each invocation copies its input
; control point to its output control point, writes the colour (1, 0, 0, 1) as patch constants
; 0-3 and all four tessellation factors 1 to the factor buffer (s[4:7], base in s16).
  s_buffer_load_dword s8, s[0:3], 0x0
  s_buffer_load_dword s9, s[0:3], 0x1
  s_buffer_load_dword s10, s[0:3], 0x2
  s_buffer_load_dword s11, s[0:3], 0x5
  s_waitcnt lgkmcnt(0)
  v_bfe_u32 v2, v1, 8, 5
  v_mul_lo_u32 v3, v2, s8
  ds_read_b32 v4, v3 offset:0
  ds_read_b32 v5, v3 offset:4
  ds_read_b32 v6, v3 offset:8
  ds_read_b32 v7, v3 offset:12
  v_mul_lo_u32 v8, v2, s9
  v_add_i32 v8, vcc, s10, v8
  s_waitcnt lgkmcnt(0)
  ds_write_b32 v8, v4 offset:0
  ds_write_b32 v8, v5 offset:4
  ds_write_b32 v8, v6 offset:8
  ds_write_b32 v8, v7 offset:12
  v_mov_b32 v9, s11
  v_mov_b32 v10, 1.0
  v_mov_b32 v11, 0
  ds_write_b32 v9, v10 offset:0
  ds_write_b32 v9, v11 offset:4
  ds_write_b32 v9, v11 offset:8
  ds_write_b32 v9, v10 offset:12
  buffer_store_dword v10, off, s[4:7], s16 offset:0
  buffer_store_dword v10, off, s[4:7], s16 offset:4
  buffer_store_dword v10, off, s[4:7], s16 offset:8
  buffer_store_dword v10, off, s[4:7], s16 offset:12
  s_endpgm
