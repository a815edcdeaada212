; An export stage: reads its position from the buffer in s[4:7] at 16 bytes a vertex and writes
; it to the export ring (s[8:11]) as dwords 0-3 and the colour (0, 1, 0, 1) as dwords 4-7.
  v_lshlrev_b32 v1, 4, v0
  buffer_load_dwordx4 v[2:5], v1, s[4:7], 0 offen
  v_mov_b32 v6, 0
  v_mov_b32 v7, 1.0
  s_waitcnt vmcnt(0)
  buffer_store_dword v2, off, s[8:11], 0 offset:0 glc slc
  buffer_store_dword v3, off, s[8:11], 0 offset:4 glc slc
  buffer_store_dword v4, off, s[8:11], 0 offset:8 glc slc
  buffer_store_dword v5, off, s[8:11], 0 offset:12 glc slc
  buffer_store_dword v6, off, s[8:11], 0 offset:16 glc slc
  buffer_store_dword v7, off, s[8:11], 0 offset:20 glc slc
  buffer_store_dword v6, off, s[8:11], 0 offset:24 glc slc
  buffer_store_dword v7, off, s[8:11], 0 offset:28 glc slc
  s_endpgm
