; A clear through a formatted buffer view: lane n of group g (64 lanes a group; the group's x
; in s8, after eight user-data words) stores the four dwords of the constant buffer in s[0:3]
; into elements 128g + n and 128g + n + 64 of the buffer in s[4:7], in its format.
  s_buffer_load_dwordx4 s[12:15], s[0:3], 0x0
  s_lshl_b32 s8, s8, 7
  v_add_i32 v5, vcc, s8, v0
  v_add_i32 v6, vcc, 64, v5
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v1, s12
  v_mov_b32 v2, s13
  v_mov_b32 v3, s14
  v_mov_b32 v4, s15
  buffer_store_format_xyzw v[1:4], v5, s[4:7], 0 idxen
  buffer_store_format_xyzw v[1:4], v6, s[4:7], 0 idxen
  s_endpgm
