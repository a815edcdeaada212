; A write to the local data share only.
  v_mov_b32 v1, 0
  ds_write_b32 v1, v1
  s_endpgm
