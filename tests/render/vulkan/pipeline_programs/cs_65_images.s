; Loads from 65 distinct 2D images whose descriptors are literals: one more than a stage holds.
  v_mov_b32 v0, 0
  v_mov_b32 v1, 0
  .set image, 0
  .rept 65
  s_mov_b32 s24, (image + 1) << 8
  s_mov_b32 s25, 10 << 20
  s_mov_b32 s26, 1023 | (511 << 14)
  s_mov_b32 s27, (9 << 28) | 0xfac
  s_mov_b32 s28, 0
  s_mov_b32 s29, 0
  s_mov_b32 s30, 0
  s_mov_b32 s31, 0
  image_load v[4:7], v[0:1], s[24:31] dmask:0xf
  .set image, image + 1
  .endr
  s_endpgm
