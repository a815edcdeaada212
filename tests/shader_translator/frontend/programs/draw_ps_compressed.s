; draw_ps with its colour packed to halves, two components a register (a compressed export).
  s_mov_b32 m0, s0
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  v_interp_mov_f32 v4, p0, attr1.x
  v_interp_p1_f32 v5, v0, attr0.w
  v_interp_p2_f32 v5, v1, attr0.w
  v_cvt_pkrtz_f16_f32 v6, v2, v3
  v_cvt_pkrtz_f16_f32 v7, v4, v5
  exp mrt0 v6, v6, v7, v7 done compr vm
  s_endpgm
