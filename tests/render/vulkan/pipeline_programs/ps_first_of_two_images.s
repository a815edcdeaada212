; A pixel stage that reads texel (0, 0) of the images in s[0:7] and s[8:15] and writes the
; first one's texel (plus the second one's red times zero) to colour target 0.
  v_mov_b32 v4, 0
  v_mov_b32 v5, 0
  image_load v[0:3], v[4:5], s[0:7] dmask:0xf unorm
  image_load v[6:9], v[4:5], s[8:15] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_mul_f32 v6, 0, v6
  v_add_f32 v0, v0, v6
  exp mrt0 v0, v1, v2, v3 done vm
  s_endpgm
