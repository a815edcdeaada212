; vs_copy with parameter 0's first two components swapped (red and green trade places):
; dword d of an output vertex at ring offset 384 d, dwords 0-3 to the position, 4-7 to it.
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen offset:0 glc slc
  buffer_load_dword v3, v1, s[0:3], 0 offen offset:384 glc slc
  buffer_load_dword v4, v1, s[0:3], 0 offen offset:768 glc slc
  buffer_load_dword v5, v1, s[0:3], 0 offen offset:1152 glc slc
  buffer_load_dword v6, v1, s[0:3], 0 offen offset:1536 glc slc
  buffer_load_dword v7, v1, s[0:3], 0 offen offset:1920 glc slc
  buffer_load_dword v8, v1, s[0:3], 0 offen offset:2304 glc slc
  buffer_load_dword v9, v1, s[0:3], 0 offen offset:2688 glc slc
  s_waitcnt vmcnt(0)
  exp param0 v7, v6, v8, v9
  exp pos0 v2, v3, v4, v5 done
  s_endpgm
