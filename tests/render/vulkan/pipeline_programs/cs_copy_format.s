; A copy through formatted buffer views: lane n of group g (64 lanes a group; the group's x
; in s8, after eight user-data words) loads element 64g + n of the buffer in s[0:3] and stores
; it into the same element of the buffer in s[4:7], each in its format.
  s_lshl_b32 s8, s8, 6
  v_add_i32 v5, vcc, s8, v0
  buffer_load_format_xyzw v[1:4], v5, s[0:3], 0 idxen
  s_waitcnt vmcnt(0)
  buffer_store_format_xyzw v[1:4], v5, s[4:7], 0 idxen
  s_endpgm
