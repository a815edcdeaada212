  s_mov_b32 vcc_hi, 0x12345
  s_cmp_eq_u32 s0, 0
  s_cbranch_scc1 skip
  v_mov_b32 v0, 1.0
  v_mov_b32 v1, 2.0
skip:
  s_endpgm
