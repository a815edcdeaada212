; Thread (x, y) of an 8 x 8 group stores (4x, 4y, 255, 255) / 255 into texel (x, y) of the
; image whose descriptor is in s[0:7] (user data 0 to 7).
  v_cvt_f32_u32 v2, v0
  v_mul_f32 v2, 0x3c808081, v2
  v_cvt_f32_u32 v3, v1
  v_mul_f32 v3, 0x3c808081, v3
  v_mov_b32 v4, 1.0
  v_mov_b32 v5, 1.0
  image_store v[2:5], v[0:1], s[0:7] dmask:0xf unorm
  s_endpgm
