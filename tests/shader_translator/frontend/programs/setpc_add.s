  s_mov_b32 vcc_hi, 0x12345
  .rept 6
  s_nop 0
  .endr
  s_getpc_b64 s[0:1]
  s_add_u32 s0, s0, 0x104
  s_addc_u32 s1, s1, 0
  s_setpc_b64 s[0:1]
  .rept 61
  s_nop 0
  .endr
  s_endpgm
