; A 64-lane wave whose loop stores a word of every lane and reads one lane's word back through
; a scalar load, with no barrier, as a wave in lock step may. Lane n reads its input word at
; n * 128 of the buffer in s[0:3]; in round i (0 to 3) it stores that word plus i as word 15 of
; its own 16 at n * 64 of the buffer in s[4:7], then every lane adds word 15 of lane 63 - 9i,
; read by s_buffer_load_dword, to a sum that ends in its word 0.
  v_lshlrev_b32 v40, 7, v0
  v_lshlrev_b32 v41, 6, v0
  buffer_load_dword v1, v40, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_mov_b32 v5, 0
  s_mov_b32 s20, 0
  s_movk_i32 s21, 0xffc
loop:
  v_add_i32 v2, vcc, s20, v1
  buffer_store_dword v2, v41, s[4:7], 0 offen offset:60
  s_waitcnt vmcnt(0)
  s_buffer_load_dword s22, s[4:7], s21
  s_waitcnt lgkmcnt(0)
  v_add_i32 v5, vcc, s22, v5
  s_add_u32 s20, s20, 1
  s_sub_u32 s21, s21, 0x240
  s_cmp_lt_u32 s20, 4
  s_cbranch_scc1 loop
  buffer_store_dword v5, v41, s[4:7], 0 offen
  s_endpgm
