// The marks around a measured stretch for the instruction counter of the
// board's build (bench/qemu_insn_count.c, a qemu-user plugin): a getpid
// call whose two arguments, ignored by the kernel, say "pand" and start (1)
// or end (0). Natively the same calls cost a system call each, outside
// what callgrind collects.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

namespace pandel::bench {

inline void insn_mark(int start) {
    syscall(SYS_getpid, 0x70616e64L, static_cast<long>(start));
}

} // namespace pandel::bench
