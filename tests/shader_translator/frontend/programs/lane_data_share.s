; Data-share reads and writes between lanes: lane n reads v[1:8] at n * 128 of the buffer in
; s[0:3] and writes v[48:59] at n * 64 of the buffer in s[4:7].
  v_lshlrev_b32 v40, 7, v0
  v_lshlrev_b32 v41, 6, v0
  buffer_load_dwordx4 v[1:4], v40, s[0:3], 0 offen
  buffer_load_dwordx4 v[5:8], v40, s[0:3], 0 offen offset:16
  s_waitcnt vmcnt(0)
  s_mov_b32 m0, -1
  v_lshlrev_b32 v42, 2, v0
  v_add_i32 v43, vcc, 0x100, v42
  v_mov_b32 v45, 0x200
  v_mov_b32 v46, 0
  ds_write_b32 v42, v1
  ds_write2_b32 v42, v2, v3 offset0:16 offset1:32
  ds_write_b32 v43, v4
  ds_write_b32 v45, v46
  s_waitcnt lgkmcnt(0)
  ds_write_b16 v43, v5 offset:2
  s_waitcnt lgkmcnt(0)
  s_barrier
  ds_add_u32 v45, v1
  v_xor_b32 v44, 4, v42
  ds_read_b32 v48, v44
  ds_read2_b32 v[49:50], v44 offset0:16 offset1:32
  ds_read_b32 v51, v43
  ds_read_u16 v52, v43 offset:2
  ds_read_u16 v53, v43
  ds_swizzle_b32 v54, v1 offset:0x041f
  ds_swizzle_b32 v55, v1 offset:0x801b
  s_waitcnt lgkmcnt(0)
  s_barrier
  ds_read_b32 v56, v45
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v57, 0
  v_mov_b32 v58, 0
  v_mov_b32 v59, 0
  buffer_store_dwordx4 v[48:51], v41, s[4:7], 0 offen
  buffer_store_dwordx4 v[52:55], v41, s[4:7], 0 offen offset:16
  buffer_store_dwordx4 v[56:59], v41, s[4:7], 0 offen offset:32
  s_endpgm
