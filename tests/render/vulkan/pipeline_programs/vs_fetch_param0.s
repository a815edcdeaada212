; A vertex stage that reads its position from the buffer in s[4:7] at 16 bytes a vertex and
; passes it on as parameter 0 only.
  v_lshlrev_b32 v1, 4, v0
  buffer_load_dwordx4 v[2:5], v1, s[4:7], 0 offen
  s_waitcnt vmcnt(0)
  exp param0 v2, v3, v4, v5
  exp pos0 v2, v3, v4, v5 done
  s_endpgm
