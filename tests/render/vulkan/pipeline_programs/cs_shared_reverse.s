; Each lane n of 8 puts dword n of the buffer in s[0:3] into shared memory at n * 4 and, after
; the barrier, writes the shared dword 7 - n to dword n of the buffer in s[4:7].
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  ds_write_b32 v1, v2
  s_waitcnt lgkmcnt(0)
  s_barrier
  v_sub_i32 v3, vcc, 28, v1
  ds_read_b32 v4, v3
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v4, v1, s[4:7], 0 offen
  s_endpgm
