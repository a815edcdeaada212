; Masked bit counts of the lanes below: lane n reads v[1:4] at n * 128 of the buffer in s[0:3]
; and writes v[48:51] at n * 64 of the buffer in s[4:7].
  v_lshlrev_b32 v40, 7, v0
  v_lshlrev_b32 v41, 6, v0
  buffer_load_dwordx4 v[1:4], v40, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_mbcnt_lo_u32_b32 v48, v1, v2
  v_mbcnt_hi_u32_b32 v49, v3, v2
  v_mbcnt_lo_u32_b32_e64 v50, -1, 0
  v_mbcnt_hi_u32_b32 v50, -1, v50
  s_mov_b32 s10, 0xb6
  v_mbcnt_lo_u32_b32_e64 v51, s10, v4
  buffer_store_dwordx4 v[48:51], v41, s[4:7], 0 offen
  s_endpgm
