; A vertex stage that reads its position from the buffer in s[4:7] at 16 bytes a vertex, moves
; it by the x and y of the first record of the buffer in s[8:11], and passes it on as
; parameters 0 and 1 too.
  v_lshlrev_b32 v1, 4, v0
  buffer_load_dwordx4 v[2:5], v1, s[4:7], 0 offen
  s_buffer_load_dwordx2 s[12:13], s[8:11], 0x0
  s_waitcnt vmcnt(0) lgkmcnt(0)
  v_add_f32 v2, s12, v2
  v_add_f32 v3, s13, v3
  exp param0 v2, v3, v4, v5
  exp param1 v2, v3, v4, v5
  exp pos0 v2, v3, v4, v5 done
  s_endpgm
