; A pixel stage that reads texel (0, 0) of two images and of face 0 of a cube, their descriptors
; in the table at s[0:1] (eight dwords each, the cube last), and writes their sum to colour
; target 0.
  v_mov_b32 v4, 0
  v_mov_b32 v5, 0
  v_mov_b32 v6, 0
  v_mov_b32 v7, 0
  s_load_dwordx8 s[4:11], s[0:1], 0x0
  s_load_dwordx8 s[12:19], s[0:1], 0x8
  s_load_dwordx8 s[20:27], s[0:1], 0x10
  s_waitcnt lgkmcnt(0)
  image_load v[0:3], v[4:5], s[4:11] dmask:0xf unorm
  image_load v[8:11], v[4:5], s[12:19] dmask:0xf unorm
  image_load v[12:15], v[4:7], s[20:27] dmask:0xf unorm da
  s_waitcnt vmcnt(0)
  v_add_f32 v0, v0, v8
  v_add_f32 v1, v1, v9
  v_add_f32 v2, v2, v10
  v_add_f32 v3, v3, v11
  v_add_f32 v0, v0, v12
  v_add_f32 v1, v1, v13
  v_add_f32 v2, v2, v14
  v_add_f32 v3, v3, v15
  exp mrt0 v0, v1, v2, v3 done vm
  s_endpgm
