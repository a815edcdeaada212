; A pixel stage that reads texel (0, 0) of the image in s[0:7], then stores red into texel
; (1, 0) of the image in s[8:15], and writes what it read to colour target 0.
  v_mov_b32 v4, 0
  v_mov_b32 v5, 0
  image_load v[0:3], v[4:5], s[0:7] dmask:0xf unorm
  v_mov_b32 v6, 1
  v_mov_b32 v7, 0
  v_mov_b32 v8, 1.0
  v_mov_b32 v9, 0
  v_mov_b32 v10, 0
  v_mov_b32 v11, 1.0
  image_store v[8:11], v[6:7], s[8:15] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  exp mrt0 v0, v1, v2, v3 done vm
  s_endpgm
