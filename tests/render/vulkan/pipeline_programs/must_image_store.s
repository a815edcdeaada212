; An image store.
  v_mov_b32 v1, 0
  image_store v[0:3], v1, s[0:7] dmask:0xf unorm
  s_endpgm
