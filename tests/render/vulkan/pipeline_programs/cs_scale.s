; Each lane n reads dword n of the buffer in s[0:3] and writes x * 3 + 7 to dword n of the
; buffer in s[4:7].
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_mul_lo_i32 v2, v2, 3
  v_add_i32 v2, vcc, 7, v2
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_endpgm
