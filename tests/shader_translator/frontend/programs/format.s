  s_mov_b32 vcc_hi, 0x12345
  buffer_load_format_xyzw v[1:4], v0, s[0:3], 0 idxen
  s_waitcnt vmcnt(0)
  tbuffer_store_format_xy v[1:2], v0, s[0:3], dfmt:5, nfmt:7, 0 idxen
  buffer_store_format_x v3, v0, s[0:3], 0 idxen
  s_endpgm
