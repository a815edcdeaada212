  s_mov_b32 vcc_hi, 0x12345
  s_mov_b32 s0, 0
again:
  s_add_u32 s0, s0, 1
  s_cmp_eq_u32 s0, s1
  s_cbranch_scc1 out
  s_cmp_lt_u32 s0, 10
  s_cbranch_scc1 again
out:
  v_mov_b32 v0, s0
  s_endpgm
