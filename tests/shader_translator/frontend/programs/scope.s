  s_mov_b32 vcc_hi, 0x12345
  s_and_saveexec_b64 s[4:5], vcc
  s_mov_b32 s0, 1
  s_mov_b32 s1, 2
  v_add_i32 v1, vcc, v0, v0
  buffer_store_dword v1, off, s[0:3], 0
  s_mov_b64 exec, s[4:5]
  s_endpgm
