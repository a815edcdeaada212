; A wave barrier alone, for every stage.
  v_mov_b32 v1, 0
  s_barrier
  s_endpgm
