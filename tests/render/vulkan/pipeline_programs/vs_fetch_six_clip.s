; A vertex stage that reads its position from the buffer in s[4:7] at 16 bytes a vertex, passes
; it on as parameter 0 and exports six clip distances: 1.0 as distances 0 to 4 and its x as
; distance 5, so only the second clip vector clips the left half of the target.
  v_lshlrev_b32 v1, 4, v0
  buffer_load_dwordx4 v[2:5], v1, s[4:7], 0 offen
  s_waitcnt vmcnt(0)
  v_mov_b32 v6, 1.0
  exp param0 v2, v3, v4, v5
  exp pos0 v2, v3, v4, v5
  exp pos1 v6, v6, v6, v6
  exp pos2 v6, v2, off, off done
  s_endpgm
