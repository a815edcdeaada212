; The scaling program with its two buffers in a table: s[0:1] points at the input's
; descriptor followed by the output's. Each lane n reads dword n of the input and writes
; x * 3 + 7 to dword n of the output.
  s_load_dwordx8 s[4:11], s[0:1], 0x0
  s_waitcnt lgkmcnt(0)
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[4:7], 0 offen
  s_waitcnt vmcnt(0)
  v_mul_lo_i32 v2, v2, 3
  v_add_i32 v2, vcc, 7, v2
  buffer_store_dword v2, v1, s[8:11], 0 offen
  s_endpgm
