; A pixel stage with the smooth centre barycentrics in v[0:1]: colour target 0 gets parameter 0's
; x and y interpolated, parameter 1's x at the first vertex and parameter 0's w interpolated.
  s_mov_b32 m0, s0
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  v_interp_mov_f32 v4, p0, attr1.x
  v_interp_p1_f32 v5, v0, attr0.w
  v_interp_p2_f32 v5, v1, attr0.w
  exp mrt0 v2, v3, v4, v5 done vm
  s_endpgm
