; A vertex stage that takes sixteen attributes through the fetch shader at s[0:1] (attribute 0
; is the position) and dword 0 of 32 buffers whose descriptors lie in the table at s[4:5], and
; passes the sum of the other attributes' and the buffers' values on as parameter 0.
  s_swappc_b64 s[6:7], s[0:1]
  v_mov_b32 v1, v8
  v_add_f32 v1, v12, v1
  v_add_f32 v1, v16, v1
  v_add_f32 v1, v20, v1
  v_add_f32 v1, v24, v1
  v_add_f32 v1, v28, v1
  v_add_f32 v1, v32, v1
  v_add_f32 v1, v36, v1
  v_add_f32 v1, v40, v1
  v_add_f32 v1, v44, v1
  v_add_f32 v1, v48, v1
  v_add_f32 v1, v52, v1
  v_add_f32 v1, v56, v1
  v_add_f32 v1, v60, v1
  v_add_f32 v1, v64, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x0
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x4
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x8
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0xc
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x10
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x14
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x18
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x1c
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x20
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x24
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x28
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x2c
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x30
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x34
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x38
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x3c
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x40
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x44
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x48
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x4c
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x50
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x54
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x58
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x5c
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x60
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x64
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x68
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x6c
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x70
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x74
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x78
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  s_load_dwordx4 s[8:11], s[4:5], 0x7c
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dword s12, s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v1, s12, v1
  exp param0 v1, v1, v1, v1
  exp pos0 v4, v5, v6, v7 done
  s_endpgm
