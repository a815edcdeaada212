; A vertex stage that reads its position from the buffer in s[4:7] at 16 bytes a vertex, stores
; red into texel (1, 0) of the image in s[8:15] and passes the position on as parameter 0.
  v_lshlrev_b32 v1, 4, v0
  buffer_load_dwordx4 v[2:5], v1, s[4:7], 0 offen
  v_mov_b32 v6, 1
  v_mov_b32 v7, 0
  v_mov_b32 v8, 1.0
  v_mov_b32 v9, 0
  v_mov_b32 v10, 0
  v_mov_b32 v11, 1.0
  image_store v[8:11], v[6:7], s[8:15] dmask:0xf unorm
  s_waitcnt vmcnt(0)
  exp param0 v2, v3, v4, v5
  exp pos0 v2, v3, v4, v5 done
  s_endpgm
