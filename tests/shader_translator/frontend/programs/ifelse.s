  s_mov_b32 vcc_hi, 0x12345
  s_cmp_eq_u32 s0, 0
  s_cbranch_scc0 other
  v_mov_b32 v0, 1.0
  s_branch done
other:
  v_mov_b32 v0, 2.0
done:
  v_add_f32 v1, v0, v0
  s_endpgm
