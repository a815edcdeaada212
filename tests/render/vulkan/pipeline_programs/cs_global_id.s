; Lane n of group g (64 lanes a group; the group's x in s4, after four user-data words)
; writes (64g + n) * 3 + 7 to dword 64g + n of the buffer in s[0:3].
  s_lshl_b32 s4, s4, 6
  v_add_i32 v1, vcc, s4, v0
  v_mul_lo_i32 v2, v1, 3
  v_add_i32 v2, vcc, 7, v2
  v_lshlrev_b32 v1, 2, v1
  buffer_store_dword v2, v1, s[0:3], 0 offen
  s_endpgm
