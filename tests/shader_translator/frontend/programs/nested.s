  s_mov_b32 vcc_hi, 0x12345
  s_mov_b32 s0, 0
outer:
  s_mov_b32 s2, 0
inner:
  s_add_u32 s2, s2, 1
  s_cmp_eq_u32 s2, s3
  s_cbranch_scc0 not_equal
  v_mov_b32 v0, 1.0
  s_branch joined
not_equal:
  s_cmp_eq_u32 s2, 7
  s_cbranch_scc1 leave
  v_mov_b32 v0, 2.0
joined:
  s_cmp_lt_u32 s2, 4
  s_cbranch_scc1 inner
  s_add_u32 s0, s0, 1
  s_cmp_lt_u32 s0, 4
  s_cbranch_vccnz outer
leave:
  s_endpgm
