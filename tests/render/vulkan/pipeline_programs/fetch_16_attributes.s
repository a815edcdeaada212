; The fetch shader of vs_32_buffers_16_attributes, placed as it stands: sixteen attributes, the
; descriptor of attribute k at dword 4k of the table at s[2:3], each into v[4+4k:7+4k].
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
  s_load_dwordx4 s[8:11], s[2:3], 0x4
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[8:11], v0, s[8:11], 0 idxen
  s_load_dwordx4 s[8:11], s[2:3], 0x8
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[12:15], v0, s[8:11], 0 idxen
  s_load_dwordx4 s[8:11], s[2:3], 0xc
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[16:19], v0, s[8:11], 0 idxen
  s_load_dwordx4 s[8:11], s[2:3], 0x10
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[20:23], v0, s[8:11], 0 idxen
  s_load_dwordx4 s[8:11], s[2:3], 0x14
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[24:27], v0, s[8:11], 0 idxen
  s_load_dwordx4 s[8:11], s[2:3], 0x18
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[28:31], v0, s[8:11], 0 idxen
  s_load_dwordx4 s[8:11], s[2:3], 0x1c
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[32:35], v0, s[8:11], 0 idxen
  s_load_dwordx4 s[8:11], s[2:3], 0x20
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[36:39], v0, s[8:11], 0 idxen
  s_load_dwordx4 s[8:11], s[2:3], 0x24
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[40:43], v0, s[8:11], 0 idxen
  s_load_dwordx4 s[8:11], s[2:3], 0x28
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[44:47], v0, s[8:11], 0 idxen
  s_load_dwordx4 s[8:11], s[2:3], 0x2c
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[48:51], v0, s[8:11], 0 idxen
  s_load_dwordx4 s[8:11], s[2:3], 0x30
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[52:55], v0, s[8:11], 0 idxen
  s_load_dwordx4 s[8:11], s[2:3], 0x34
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[56:59], v0, s[8:11], 0 idxen
  s_load_dwordx4 s[8:11], s[2:3], 0x38
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[60:63], v0, s[8:11], 0 idxen
  s_load_dwordx4 s[8:11], s[2:3], 0x3c
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[64:67], v0, s[8:11], 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[6:7]
