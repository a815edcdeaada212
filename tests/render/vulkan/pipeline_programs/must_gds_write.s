; The same write to the global data share.
  v_mov_b32 v1, 0
  ds_write_b32 v1, v1 gds
  s_endpgm
