; Binds three buffers as the game's range-copy shader does: its command list in s[0:3], the
; source in s[4:7] and the destination in s[8:11]. Run as a shader, lane n writes
; commands[n] + source[n] into dword n of the destination (which no copy would write).
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  buffer_load_dword v3, v1, s[4:7], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v2, vcc, v2, v3
  buffer_store_dword v2, v1, s[8:11], 0 offen
  s_endpgm
