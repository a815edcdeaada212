; Thread (x, y) of an 8 x 8 group stores the colour in s[12:15] (floats) into texel (x, y) of
; level s8 (user data 8), or with LEVEL defined of level LEVEL, of the image whose descriptor is
; in s[0:7].
.ifdef LEVEL
  v_mov_b32 v2, LEVEL
.else
  v_mov_b32 v2, s8
.endif
  v_mov_b32 v4, s12
  v_mov_b32 v5, s13
  v_mov_b32 v6, s14
  v_mov_b32 v7, s15
  image_store_mip v[4:7], v[0:2], s[0:7] dmask:0xf unorm
  s_endpgm
