; A pixel stage that writes the buffer in s[4:7] (at offset 0) and exports its barycentrics.
  s_mov_b32 m0, s0
  v_mov_b32 v2, 0
  buffer_store_dword v0, v2, s[4:7], 0 offen
  exp mrt0 v0, v1, v0, v1 done vm
  s_endpgm
