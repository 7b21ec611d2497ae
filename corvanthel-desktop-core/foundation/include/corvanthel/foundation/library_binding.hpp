// Every library a program uses is bound as the program starts. A symbol bound
// on its first call instead has the dynamic linker save the vector registers
// on the calling thread's stack, with whatever they still held (the last bytes
// of a key a string function copied long before) left there in a dead frame.
// Linking with -z now binds only the program's own references; the libraries'
// own (the C++ runtime, the crypto libraries) follow LD_BIND_NOW alone.
#pragma once

namespace corvanthel {

// Called first in main(), before anything secret is touched: unless
// LD_BIND_NOW is "1", sets it and runs this same program file again (through
// /proc/self/exe, so its own path stays what it was) with the same arguments,
// once. The variable then reaches every program this one starts. When the
// program cannot be run again it returns, and the program goes on as it is.
// Our own starters (the desktop entry, scripts/run, the launch agents) set the
// variable, so the second run is paid only under someone else's starter.
void bind_libraries_at_start(char** argv) noexcept;

} // namespace corvanthel
