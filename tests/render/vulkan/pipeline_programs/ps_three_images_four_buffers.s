; A pixel stage that reads texel (0, 0) of three images and dword 0 of four buffers, their
; descriptors in the table at s[0:1] (three images of eight dwords, then four buffers of four),
; and writes their sum to colour target 0.
  v_mov_b32 v4, 0
  v_mov_b32 v5, 0
  s_load_dwordx8 s[4:11], s[0:1], 0x0
  s_load_dwordx8 s[12:19], s[0:1], 0x8
  s_load_dwordx8 s[20:27], s[0:1], 0x10
  s_load_dwordx4 s[28:31], s[0:1], 0x18
  s_load_dwordx4 s[32:35], s[0:1], 0x1c
  s_load_dwordx4 s[36:39], s[0:1], 0x20
  s_load_dwordx4 s[40:43], s[0:1], 0x24
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s44, s[28:31], 0x0
  s_buffer_load_dword s45, s[32:35], 0x0
  s_buffer_load_dword s46, s[36:39], 0x0
  s_buffer_load_dword s47, s[40:43], 0x0
  image_load v[0:3], v[4:5], s[4:11] dmask:0xf unorm
  image_load v[6:9], v[4:5], s[12:19] dmask:0xf unorm
  image_load v[10:13], v[4:5], s[20:27] dmask:0xf unorm
  s_waitcnt vmcnt(0) lgkmcnt(0)
  v_add_f32 v0, v0, v6
  v_add_f32 v1, v1, v7
  v_add_f32 v2, v2, v8
  v_add_f32 v3, v3, v9
  v_add_f32 v0, v0, v10
  v_add_f32 v1, v1, v11
  v_add_f32 v2, v2, v12
  v_add_f32 v3, v3, v13
  v_add_f32 v0, s44, v0
  v_add_f32 v1, s45, v1
  v_add_f32 v2, s46, v2
  v_add_f32 v3, s47, v3
  exp mrt0 v0, v1, v2, v3 done vm
  s_endpgm
