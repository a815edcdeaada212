; A pixel stage that writes the eight words s[8:15] into bytes 0 to 31 of the buffer in
; s[4:7] (every pixel the same words) and the colour in s[0:3] to colour target 0.
  v_mov_b32 v8, 0
  v_mov_b32 v0, s8
  v_mov_b32 v1, s9
  v_mov_b32 v2, s10
  v_mov_b32 v3, s11
  buffer_store_dwordx4 v[0:3], v8, s[4:7], 0 offen
  v_mov_b32 v0, s12
  v_mov_b32 v1, s13
  v_mov_b32 v2, s14
  v_mov_b32 v3, s15
  buffer_store_dwordx4 v[0:3], v8, s[4:7], 0 offen offset:16
  v_mov_b32 v0, s0
  v_mov_b32 v1, s1
  v_mov_b32 v2, s2
  v_mov_b32 v3, s3
  exp mrt0 v0, v1, v2, v3 done vm
  s_endpgm
