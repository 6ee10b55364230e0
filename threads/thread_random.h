#pragma once
// A pseudo-random generator per thread, for choices that need no strength
// (retry delays, padding lengths). Each thread seeds its own, so threads never
// share generator state.

// Seeds the calling thread's generator.
void SeedThreadRandom(unsigned seed);

// The next number of the calling thread's generator (0 to 2^31 - 2).
unsigned ThreadRandom();
