/* Stand-in for the FIPS provider module: a loadable library without a provider entry point,
 * since this platform ships no FIPS provider. Setting up FIPS mode with it fails, as it must
 * where no certified module exists. */
int fips_standin_marker(void);
int fips_standin_marker(void) { return 0; }
