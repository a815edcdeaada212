; Thread (x, y) of an 8 x 8 group reads texel (x, y) of level s8 (user data 8), or with LEVEL
; defined of level LEVEL, of the image whose descriptor is in s[0:7] and stores it, with no
; level, into texel (x, y) of the image.
.ifdef LEVEL
  v_mov_b32 v2, LEVEL
.else
  v_mov_b32 v2, s8
.endif
  image_load_mip v[4:7], v[0:2], s[0:7] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  image_store v[4:7], v[0:1], s[0:7] dmask:0xf unorm
  s_endpgm
