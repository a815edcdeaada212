  s_mov_b32 vcc_hi, 0x12345
  s_and_saveexec_b64 s[4:5], vcc
  s_mov_b32 s0, 1
  s_mov_b32 s1, 2
  s_mov_b64 exec, s[4:5]
  s_endpgm
