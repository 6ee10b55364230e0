#include "threads/thread_random.h"

#include <random>

namespace {

std::minstd_rand& Generator() {
  thread_local std::minstd_rand generator;
  return generator;
}

}  // namespace

void SeedThreadRandom(unsigned seed) { Generator().seed(seed); }

unsigned ThreadRandom() { return static_cast<unsigned>(Generator()() - std::minstd_rand::min()); }
