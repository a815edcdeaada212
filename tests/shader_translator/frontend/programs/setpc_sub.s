  s_mov_b32 vcc_hi, 0x12345
  s_branch getpc
  .rept 62
  s_nop 0
  .endr
  s_endpgm
  .rept 62
  s_nop 0
  .endr
getpc:
  s_getpc_b64 s[0:1]
  s_sub_u32 s0, s0, 0x100
  s_addc_u32 s1, s1, 0
  s_setpc_b64 s[0:1]
