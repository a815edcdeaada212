// A library with the five entry points the FSR 3 layers look for in AMD's loader, so that they
// take it as loaded; none of them is ever called by the layers here.
int ffxCreateContext(void) { return 1; }
int ffxDestroyContext(void) { return 1; }
int ffxConfigure(void) { return 1; }
int ffxQuery(void) { return 1; }
int ffxDispatch(void) { return 1; }
