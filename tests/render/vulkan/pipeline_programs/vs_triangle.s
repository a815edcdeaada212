; A vertex stage without vertex buffers: vertex n of the draw at clip position
; ((n & 1) * 4 - 1, (n >> 1 & 1) * 4 - 1, 0.5, 1), a triangle that covers the target. Parameter 0
; is the position, parameter 1 the vertex number in every component.
  v_and_b32 v1, 1, v0
  v_lshlrev_b32 v1, 2, v1
  v_subrev_i32 v1, vcc, 1, v1
  v_cvt_f32_i32 v1, v1
  v_lshrrev_b32 v2, 1, v0
  v_and_b32 v2, 1, v2
  v_lshlrev_b32 v2, 2, v2
  v_subrev_i32 v2, vcc, 1, v2
  v_cvt_f32_i32 v2, v2
  v_mov_b32 v3, 0.5
  v_mov_b32 v4, 1.0
  v_cvt_f32_u32 v5, v0
  exp param0 v1, v2, v3, v4
  exp param1 v5, v5, v5, v5
  exp pos0 v1, v2, v3, v4 done
  s_endpgm
