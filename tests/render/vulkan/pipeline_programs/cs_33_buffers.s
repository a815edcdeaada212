; Stores into 33 buffers whose descriptors lie in the table at s[0:1].
  v_mov_b32 v1, 0
  s_load_dwordx4 s[4:7], s[0:1], 0x0
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x4
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x8
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0xc
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x10
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x14
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x18
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x1c
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x20
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x24
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x28
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x2c
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x30
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x34
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x38
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x3c
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x40
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x44
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x48
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x4c
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x50
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x54
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x58
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x5c
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x60
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x64
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x68
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x6c
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x70
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x74
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x78
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x7c
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_load_dwordx4 s[4:7], s[0:1], 0x80
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v1, v1, s[4:7], 0 offen
  s_endpgm
