; A local stage: reads its position from the buffer in s[4:7] at 16 bytes a vertex and writes it
; to bytes 0-15 of its control point's record in the local data share.
  v_lshlrev_b32 v1, 4, v0
  buffer_load_dwordx4 v[2:5], v1, s[4:7], 0 offen
  v_mov_b32 v6, 0
  s_waitcnt vmcnt(0)
  ds_write_b32 v6, v2 offset:0
  ds_write_b32 v6, v3 offset:4
  ds_write_b32 v6, v4 offset:8
  ds_write_b32 v6, v5 offset:12
  s_endpgm
