; A pixel stage that writes to colour target 0 the four floats at the address that dwords 0-1
; of the buffer in s[4:7] hold (taken into scalar registers lane by lane): a read of memory by
; address, outside the user data and its resources.
  v_mov_b32 v1, 0
  buffer_load_dwordx2 v[2:3], v1, s[4:7], 0 offen
  s_waitcnt vmcnt(0)
  v_readfirstlane_b32 s8, v2
  v_readfirstlane_b32 s9, v3
  s_load_dwordx4 s[12:15], s[8:9], 0x0
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v4, s12
  v_mov_b32 v5, s13
  v_mov_b32 v6, s14
  v_mov_b32 v7, s15
  exp mrt0 v4, v5, v6, v7 done vm
  s_endpgm
