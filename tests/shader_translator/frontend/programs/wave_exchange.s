; Lanes of one 64-lane wave exchange words with no barrier, as a wave in lock step may: lane n
; reads a word at n * 128 of the buffer in s[0:3], puts it in shared memory and in word 15 of
; its own 16 at n * 64 of the buffer in s[4:7], then reads lane 63 - n's copies back into its
; words 0 (shared) and 1 (buffer).
  v_lshlrev_b32 v40, 7, v0
  v_lshlrev_b32 v41, 6, v0
  v_sub_i32 v42, vcc, 63, v0
  v_lshlrev_b32 v43, 6, v42
  v_lshlrev_b32 v44, 2, v0
  v_lshlrev_b32 v45, 2, v42
  buffer_load_dword v1, v40, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  s_mov_b32 m0, -1
  ds_write_b32 v44, v1
  buffer_store_dword v1, v41, s[4:7], 0 offen offset:60
  s_waitcnt vmcnt(0) lgkmcnt(0)
  ds_read_b32 v2, v45
  buffer_load_dword v3, v43, s[4:7], 0 offen offset:60 glc
  s_waitcnt vmcnt(0) lgkmcnt(0)
  buffer_store_dword v2, v41, s[4:7], 0 offen
  buffer_store_dword v3, v41, s[4:7], 0 offen offset:4
  s_endpgm
