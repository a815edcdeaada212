; A pixel stage that writes one colour, (1, 0, 1, 1), to colour target 0.
  v_mov_b32 v0, 1.0
  v_mov_b32 v1, 0
  exp mrt0 v0, v1, v0, v0 done vm
  s_endpgm
