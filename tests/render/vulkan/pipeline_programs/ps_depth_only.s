; A pixel stage that writes no colour (depth-only passes).
  s_endpgm
