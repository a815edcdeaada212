; Thread (x, y) of an 8 x 8 group reads texel (x, y) of level s8 (user data 8) of the image
; whose descriptor is in s[0:7] and stores it into texel (x, y) of level s9 of the same image.
  v_mov_b32 v2, s8
  image_load_mip v[4:7], v[0:2], s[0:7] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_mov_b32 v2, s9
  image_store_mip v[4:7], v[0:2], s[0:7] dmask:0xf unorm
  s_endpgm
