; A pixel stage that samples the texture in s[0:7] with the sampler in s[8:11] where parameter
; 0's x and y, taken from [-1, 1] to [0, 1], point, and writes the texel to colour target 0.
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  v_mad_f32 v2, v2, 0.5, 0.5
  v_mad_f32 v3, v3, 0.5, 0.5
  image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf
  s_waitcnt vmcnt(0)
  exp mrt0 v4, v5, v6, v7 done vm
  s_endpgm
