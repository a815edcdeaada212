; A geometry stage for triangles of 8-dword vertices (position, colour): it reads each input
; vertex from the export ring (s[8:11]; dword d at scalar offset 256 d, the vertex's ring offset
; in v0, v1, v3), then emits the triangle as it came and again 1.0 to the right in clip space
; with red and green swapped, into the ring the copy shader reads (s[12:15]; dword d at
; offset 24 d: six vertices at most).
  s_mov_b32 s20, 0
  s_movk_i32 s21, 0x100
  s_movk_i32 s22, 0x200
  s_movk_i32 s23, 0x300
  s_movk_i32 s24, 0x400
  s_movk_i32 s25, 0x500
  s_movk_i32 s26, 0x600
  s_movk_i32 s27, 0x700
  v_lshlrev_b32 v10, 2, v0
  v_lshlrev_b32 v11, 2, v1
  v_lshlrev_b32 v12, 2, v3
  buffer_load_dword v20, v10, s[8:11], s20 offen glc slc
  buffer_load_dword v21, v10, s[8:11], s21 offen glc slc
  buffer_load_dword v22, v10, s[8:11], s22 offen glc slc
  buffer_load_dword v23, v10, s[8:11], s23 offen glc slc
  buffer_load_dword v24, v10, s[8:11], s24 offen glc slc
  buffer_load_dword v25, v10, s[8:11], s25 offen glc slc
  buffer_load_dword v26, v10, s[8:11], s26 offen glc slc
  buffer_load_dword v27, v10, s[8:11], s27 offen glc slc
  buffer_load_dword v28, v11, s[8:11], s20 offen glc slc
  buffer_load_dword v29, v11, s[8:11], s21 offen glc slc
  buffer_load_dword v30, v11, s[8:11], s22 offen glc slc
  buffer_load_dword v31, v11, s[8:11], s23 offen glc slc
  buffer_load_dword v32, v11, s[8:11], s24 offen glc slc
  buffer_load_dword v33, v11, s[8:11], s25 offen glc slc
  buffer_load_dword v34, v11, s[8:11], s26 offen glc slc
  buffer_load_dword v35, v11, s[8:11], s27 offen glc slc
  buffer_load_dword v36, v12, s[8:11], s20 offen glc slc
  buffer_load_dword v37, v12, s[8:11], s21 offen glc slc
  buffer_load_dword v38, v12, s[8:11], s22 offen glc slc
  buffer_load_dword v39, v12, s[8:11], s23 offen glc slc
  buffer_load_dword v40, v12, s[8:11], s24 offen glc slc
  buffer_load_dword v41, v12, s[8:11], s25 offen glc slc
  buffer_load_dword v42, v12, s[8:11], s26 offen glc slc
  buffer_load_dword v43, v12, s[8:11], s27 offen glc slc
  s_waitcnt vmcnt(0)
  buffer_store_dword v20, off, s[12:15], s16 offset:0 glc slc
  buffer_store_dword v21, off, s[12:15], s16 offset:24 glc slc
  buffer_store_dword v22, off, s[12:15], s16 offset:48 glc slc
  buffer_store_dword v23, off, s[12:15], s16 offset:72 glc slc
  buffer_store_dword v24, off, s[12:15], s16 offset:96 glc slc
  buffer_store_dword v25, off, s[12:15], s16 offset:120 glc slc
  buffer_store_dword v26, off, s[12:15], s16 offset:144 glc slc
  buffer_store_dword v27, off, s[12:15], s16 offset:168 glc slc
  s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
  buffer_store_dword v28, off, s[12:15], s16 offset:0 glc slc
  buffer_store_dword v29, off, s[12:15], s16 offset:24 glc slc
  buffer_store_dword v30, off, s[12:15], s16 offset:48 glc slc
  buffer_store_dword v31, off, s[12:15], s16 offset:72 glc slc
  buffer_store_dword v32, off, s[12:15], s16 offset:96 glc slc
  buffer_store_dword v33, off, s[12:15], s16 offset:120 glc slc
  buffer_store_dword v34, off, s[12:15], s16 offset:144 glc slc
  buffer_store_dword v35, off, s[12:15], s16 offset:168 glc slc
  s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
  buffer_store_dword v36, off, s[12:15], s16 offset:0 glc slc
  buffer_store_dword v37, off, s[12:15], s16 offset:24 glc slc
  buffer_store_dword v38, off, s[12:15], s16 offset:48 glc slc
  buffer_store_dword v39, off, s[12:15], s16 offset:72 glc slc
  buffer_store_dword v40, off, s[12:15], s16 offset:96 glc slc
  buffer_store_dword v41, off, s[12:15], s16 offset:120 glc slc
  buffer_store_dword v42, off, s[12:15], s16 offset:144 glc slc
  buffer_store_dword v43, off, s[12:15], s16 offset:168 glc slc
  s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
  s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 0)
  v_add_f32 v50, 1.0, v20
  v_add_f32 v51, 1.0, v28
  v_add_f32 v52, 1.0, v36
  buffer_store_dword v50, off, s[12:15], s16 offset:0 glc slc
  buffer_store_dword v21, off, s[12:15], s16 offset:24 glc slc
  buffer_store_dword v22, off, s[12:15], s16 offset:48 glc slc
  buffer_store_dword v23, off, s[12:15], s16 offset:72 glc slc
  buffer_store_dword v25, off, s[12:15], s16 offset:96 glc slc
  buffer_store_dword v24, off, s[12:15], s16 offset:120 glc slc
  buffer_store_dword v26, off, s[12:15], s16 offset:144 glc slc
  buffer_store_dword v27, off, s[12:15], s16 offset:168 glc slc
  s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
  buffer_store_dword v51, off, s[12:15], s16 offset:0 glc slc
  buffer_store_dword v29, off, s[12:15], s16 offset:24 glc slc
  buffer_store_dword v30, off, s[12:15], s16 offset:48 glc slc
  buffer_store_dword v31, off, s[12:15], s16 offset:72 glc slc
  buffer_store_dword v33, off, s[12:15], s16 offset:96 glc slc
  buffer_store_dword v32, off, s[12:15], s16 offset:120 glc slc
  buffer_store_dword v34, off, s[12:15], s16 offset:144 glc slc
  buffer_store_dword v35, off, s[12:15], s16 offset:168 glc slc
  s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
  buffer_store_dword v52, off, s[12:15], s16 offset:0 glc slc
  buffer_store_dword v37, off, s[12:15], s16 offset:24 glc slc
  buffer_store_dword v38, off, s[12:15], s16 offset:48 glc slc
  buffer_store_dword v39, off, s[12:15], s16 offset:72 glc slc
  buffer_store_dword v41, off, s[12:15], s16 offset:96 glc slc
  buffer_store_dword v40, off, s[12:15], s16 offset:120 glc slc
  buffer_store_dword v42, off, s[12:15], s16 offset:144 glc slc
  buffer_store_dword v43, off, s[12:15], s16 offset:168 glc slc
  s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
  s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 0)
  s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)
  s_endpgm
