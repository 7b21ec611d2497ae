// What an operation on a secret leaves behind on the thread that ran it once
// its own buffers are wiped: copies in the dead frames below its caller's (a
// callee's locals, registers the dynamic linker or a signal saved there) and in
// the vector registers, which a later signal saves on the stack again.
#pragma once

#include <cstddef>

namespace corvanthel {

// How far below the caller's frame the dead stack is cleared: deeper than any
// secret operation's calls reach. A thread whose stack has less room below the
// frame gets that room cleared, short of the stack's low end.
inline constexpr std::size_t secret_residue_stack_bytes = 64 * 1024;

// Clears the dead stack below the caller's frame and, where the processor has
// them, the vector and opmask registers. Called where a secret's operation
// ends, on the thread that ran it.
void clear_secret_residue() noexcept;

// The vector registers' clear on an x86-64 processor without AVX (xmm0-15),
// which clear_secret_residue takes there; on its own so it can be checked on
// any x86-64 processor. Does nothing elsewhere.
void clear_sse_vector_registers() noexcept;

// Clears the residue when the scope it guards ends, however it ends.
class SecretResidueGuard {
  public:
    SecretResidueGuard() = default;
    SecretResidueGuard(const SecretResidueGuard&) = delete;
    SecretResidueGuard& operator=(const SecretResidueGuard&) = delete;
    ~SecretResidueGuard() { clear_secret_residue(); }
};

} // namespace corvanthel
