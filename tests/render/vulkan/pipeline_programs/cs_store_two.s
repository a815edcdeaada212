; Each lane n stores n to dword n of the buffer in s[0:3] and of the buffer in s[4:7].
  v_lshlrev_b32 v1, 2, v0
  buffer_store_dword v0, v1, s[0:3], 0 offen
  buffer_store_dword v0, v1, s[4:7], 0 offen
  s_endpgm
