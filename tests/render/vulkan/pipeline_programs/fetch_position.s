; The fetch shader of vs_fetch_attribute, placed as it stands (no shader header): the
; position's buffer descriptor from dword 4 of the table at s[2:3], one vertex by index.
  s_load_dwordx4 s[8:11], s[2:3], 0x4
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[6:7]
