; 16-bit, packed and mixed-precision forms on per-lane inputs: lane n reads 32 dwords at n * 128
; of the buffer in s[0:3] into v[1:32] and writes v[48:63] at n * 64 of the buffer in s[4:7].
; The console's 16-bit forms have no Sea Islands spelling: their words are given as data
; (VOP3P words as gfx1030 encodes them, the same layout).
  v_lshlrev_b32 v40, 7, v0
  v_lshlrev_b32 v41, 6, v0
  buffer_load_dwordx4 v[1:4], v40, s[0:3], 0 offen
  buffer_load_dwordx4 v[5:8], v40, s[0:3], 0 offen offset:16
  buffer_load_dwordx4 v[9:12], v40, s[0:3], 0 offen offset:32
  buffer_load_dwordx4 v[13:16], v40, s[0:3], 0 offen offset:48
  buffer_load_dwordx4 v[17:20], v40, s[0:3], 0 offen offset:64
  s_waitcnt vmcnt(0)
  v_mov_b32 v48, v3
  .long 0xd2648030, 0x00020501 ; v_add_f16 v48, v1, v2 op_sel:[0,0,1] (the high half of v48)
  .long 0xd2290031, 0x00020b04 ; v_lshlrev_b16 v49, v4, v5
  .long 0xcc044032, 0x18020f06 ; v_pk_lshlrev_b16 v50, v6, v7
  .long 0xcc054033, 0x18021308 ; v_pk_lshrrev_b16 v51, v8, v9
  .long 0xd2110034, 0x0002170a ; v_ashrrev_i16 v52, v10, v11
  .long 0xcc02c035, 0x18021b0c ; v_pk_add_i16 v53, v12, v13 clamp
  .long 0xcc0bc036, 0x18021f0e ; v_pk_sub_u16 v54, v14, v15 clamp
  .long 0xcc200037, 0x044a2310 ; v_mad_mix_f32 v55, v16, v17, v18
  .long 0xcc200838, 0x0c4a2314 ; v_mad_mix_f32 v56, v20, v17, v18 op_sel:[1,0,0] op_sel_hi:[1,0,0]
  v_mov_b32 v57, v19
  .long 0xcc210039, 0x044a2310 ; v_mad_mixlo_f16 v57, v16, v17, v18
  v_mov_b32 v58, v19
  .long 0xcc22003a, 0x044a2310 ; v_mad_mixhi_f16 v58, v16, v17, v18
  buffer_store_dwordx4 v[48:51], v41, s[4:7], 0 offen
  buffer_store_dwordx4 v[52:55], v41, s[4:7], 0 offen offset:16
  buffer_store_dwordx4 v[56:59], v41, s[4:7], 0 offen offset:32
  s_endpgm
