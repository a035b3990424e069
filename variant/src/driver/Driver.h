#ifndef VARIANT_DRIVER_DRIVER_H
#define VARIANT_DRIVER_DRIVER_H

// The whole run of the driver executable: command line, set-up, genome
// walk, finish and run log. Returns the exit status; some failures end the
// process at once (status -1) as documented in the usage.
int driverMain(int argc, char** argv);

#endif
