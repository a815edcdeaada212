; Reads a dword through an address that the buffer in s[0:3] holds (its dwords 0-1, taken into
; scalar registers lane by lane) and writes it to dword 2 of that buffer: a read of memory
; outside the user data and its resources.
  v_mov_b32 v1, 0
  buffer_load_dwordx2 v[2:3], v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_readfirstlane_b32 s4, v2
  v_readfirstlane_b32 s5, v3
  s_load_dword s6, s[4:5], 0x0
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v4, s6
  buffer_store_dword v4, v1, s[0:3], 0 offen offset:8
  s_endpgm
