/* Stand-in for the compiler's stack-protector runtime, which this platform no longer ships as
 * a library of its own: the C library provides its functions, so the library only has to load. */
int ssp_standin_marker(void);
int ssp_standin_marker(void) { return 0; }
