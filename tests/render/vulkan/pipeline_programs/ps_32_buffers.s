; A pixel stage that writes the sum of dword 0 of 32 buffers, whose descriptors lie in the
; table at s[0:1], to colour target 0.
  v_mov_b32 v1, 0
  s_load_dwordx4 s[4:7], s[0:1], 0x0
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x4
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x8
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0xc
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x10
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x14
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x18
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x1c
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x20
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x24
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x28
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x2c
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x30
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x34
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x38
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x3c
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x40
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x44
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x48
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x4c
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x50
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x54
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x58
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x5c
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x60
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x64
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x68
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x6c
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x70
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x74
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x78
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  s_load_dwordx4 s[4:7], s[0:1], 0x7c
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s8, s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s8, v1
  exp mrt0 v1, v1, v1, v1 done vm
  s_endpgm
