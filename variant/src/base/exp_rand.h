#ifndef VARIANT_BASE_EXP_RAND_H
#define VARIANT_BASE_EXP_RAND_H

#include <cstdint>

// Exponential variates by the table method of Ahrens and Dieter, drawing
// uniforms from a 48-bit linear congruential state (that of drand48) owned by
// the caller. The same starting state gives the same variate and end state.

// Builds the table of partial sums of (ln 2)^i / i! once.
void exp_rand_init();

// scale times a standard exponential variate; advances *state.
double exp_rand(double scale, uint64_t* state);

#endif
