; Thread (x, y) of an 8 x 8 group reads the word at texel (x, y) of level s8 (user data 8) of
; the 32-bit integer image whose descriptor is in s[0:7] and swaps it, by an atomic with no
; level, into texel (x, y) of the image.
  v_mov_b32 v2, s8
  image_load_mip v4, v[0:2], s[0:7] dmask:0x1 unorm
  s_waitcnt vmcnt(0)
  image_atomic_swap v4, v[0:1], s[0:7] dmask:0x1 unorm
  s_endpgm
