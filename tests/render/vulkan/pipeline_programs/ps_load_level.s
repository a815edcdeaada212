; A pixel stage that reads texel (0, 0) of level s8 (user data 8) of the image in s[0:7] and
; writes it to colour target 0.
  v_mov_b32 v4, 0
  v_mov_b32 v5, 0
  v_mov_b32 v6, s8
  image_load_mip v[0:3], v[4:6], s[0:7] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  exp mrt0 v0, v1, v2, v3 done vm
  s_endpgm
