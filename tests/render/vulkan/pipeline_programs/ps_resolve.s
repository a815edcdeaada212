; The game's resolve stage as far as the upscaler looks at it: texel (0, 0) of three images,
; the motion vectors from s[0:7], the colour from s[8:15] and a 1 x 1 texture whose descriptor
; is made in the program; the colour's texel, plus the others times zero, goes to target 0.
  v_mov_b32 v4, 0
  v_mov_b32 v5, 0
  image_load v[6:9], v[4:5], s[0:7] dmask:0xf unorm
  image_load v[0:3], v[4:5], s[8:15] dmask:0xf unorm
  s_mov_b32 s16, 0x10003f00
  s_mov_b32 s17, 0x00a00000
  s_mov_b32 s18, 0
  s_mov_b32 s19, 0x90800fac
  s_mov_b32 s20, 0
  s_mov_b32 s21, 0
  s_mov_b32 s22, 0
  s_mov_b32 s23, 0
  image_load v[10:13], v[4:5], s[16:23] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_mul_f32 v6, 0, v6
  v_mul_f32 v10, 0, v10
  v_add_f32 v0, v0, v6
  v_add_f32 v0, v0, v10
  exp mrt0 v0, v1, v2, v3 done vm
  s_endpgm
