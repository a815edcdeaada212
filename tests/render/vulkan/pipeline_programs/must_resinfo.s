; An image size query, the one image instruction that writes nothing.
  v_mov_b32 v1, 0
  image_get_resinfo v[0:3], v1, s[0:7] dmask:0xf
  s_waitcnt vmcnt(0)
  s_endpgm
