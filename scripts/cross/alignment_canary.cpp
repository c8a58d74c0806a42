// Built with the alignment build's flags by scripts/cross.sh: a 4-byte load
// from an odd address, which must trap.  Proof that those flags catch what
// qemu-user would let pass.
#include <cstdint>
#include <cstdio>

int
main (int argc, char **)
{
  alignas (8) static unsigned char bytes[16] = { 1, 2, 3, 4, 5, 6, 7, 8 };
  // The offset is not known at compile time: no check can be folded away.
  const auto *word = reinterpret_cast<const uint32_t *> (bytes + argc);
  std::printf ("%u\n", unsigned (*word));
  return 0;
}
