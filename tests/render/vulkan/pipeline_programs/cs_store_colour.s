; Thread (x, y) of an 8 x 8 group stores the colour in s[12:15] (floats) into texel (x, y) of
; the image whose descriptor is in s[0:7], at no level of its own.
  v_mov_b32 v4, s12
  v_mov_b32 v5, s13
  v_mov_b32 v6, s14
  v_mov_b32 v7, s15
  image_store v[4:7], v[0:1], s[0:7] dmask:0xf unorm
  s_endpgm
