; A compute stage that reads texel (0, 0) of the five images whose descriptors lie in the
; table at s[0:1] (eight dwords each) and stores the sum of their red channels into the buffer
; whose descriptor follows them in the table.
  v_mov_b32 v4, 0
  v_mov_b32 v5, 0
  s_load_dwordx8 s[4:11], s[0:1], 0x0
  s_load_dwordx8 s[12:19], s[0:1], 0x8
  s_load_dwordx8 s[20:27], s[0:1], 0x10
  s_load_dwordx8 s[28:35], s[0:1], 0x18
  s_load_dwordx8 s[36:43], s[0:1], 0x20
  s_load_dwordx4 s[44:47], s[0:1], 0x28
  s_waitcnt lgkmcnt(0)
  image_load v[0:3], v[4:5], s[4:11] dmask:0xf unorm
  image_load v[6:9], v[4:5], s[12:19] dmask:0xf unorm
  image_load v[10:13], v[4:5], s[20:27] dmask:0xf unorm
  image_load v[14:17], v[4:5], s[28:35] dmask:0xf unorm
  image_load v[18:21], v[4:5], s[36:43] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  v_add_f32 v0, v0, v6
  v_add_f32 v0, v0, v10
  v_add_f32 v0, v0, v14
  v_add_f32 v0, v0, v18
  buffer_store_dword v0, v4, s[44:47], 0 offen
  s_endpgm
