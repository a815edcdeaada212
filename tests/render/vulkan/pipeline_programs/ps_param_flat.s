; A pixel stage that moves parameter 0 at the provoking vertex (flat, no interpolation) to
; colour target 0.
  s_mov_b32 m0, s0
  v_interp_mov_f32 v2, p0, attr0.x
  v_interp_mov_f32 v3, p0, attr0.y
  v_interp_mov_f32 v4, p0, attr0.z
  v_interp_mov_f32 v5, p0, attr0.w
  exp mrt0 v2, v3, v4, v5 done vm
  s_endpgm
