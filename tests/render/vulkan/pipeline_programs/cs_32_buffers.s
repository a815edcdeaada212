; Writes i + 1 into dword 0 of each of 32 buffers whose descriptors lie in the table at
; s[0:1] (buffer i at byte 16 i): a stage at exactly the device's 32 storage buffers.
  v_mov_b32 v1, 0
  s_load_dwordx4 s[4:7], s[0:1], 0x0
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 1
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x4
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 2
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x8
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 3
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0xc
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 4
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x10
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 5
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x14
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 6
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x18
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 7
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x1c
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 8
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x20
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 9
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x24
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 10
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x28
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 11
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x2c
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 12
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x30
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 13
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x34
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 14
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x38
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 15
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x3c
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 16
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x40
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 17
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x44
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 18
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x48
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 19
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x4c
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 20
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x50
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 21
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x54
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 22
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x58
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 23
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x5c
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 24
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x60
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 25
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x64
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 26
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x68
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 27
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x6c
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 28
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x70
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 29
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x74
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 30
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x78
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 31
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x7c
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, 32
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_endpgm
