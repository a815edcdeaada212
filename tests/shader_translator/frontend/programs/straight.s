  s_mov_b32 vcc_hi, 0x12345
  v_mov_b32 v0, 1.0
  v_add_f32 v1, v0, v0
  s_endpgm
