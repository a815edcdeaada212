; A store that lies after the end of the program: it never runs.
  v_mov_b32 v1, 0
  s_endpgm
  buffer_store_dword v1, v1, s[0:3], 0 offen
