// pandel-bench-count SCENE [N]: N refreshes of one screen (text,
// full_input, menu) or N runs of a floor (convert, copy, write), for
// valgrind --tool=callgrind: only run_once is instrumented
// (--toggle-collect), so the instruction total divided by N is the cost of
// one refresh, the same from run to run. Under qemu-arm with the bench's
// instruction counter (bench/insn_mark.h), each run_once is a marked
// stretch instead.
#include "bench/bench_scene.h"
#include "bench/insn_mark.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace pandel::bench;

__attribute__((noinline)) void run_once(display_bench *d, frame_floors *floors, char floor) {
    if (floors == nullptr)
        d->refresh();
    else if (floor == 'c')
        floors->convert();
    else if (floor == 'p')
        floors->copy();
    else
        floors->write();
    // Keeps the call from being merged into the loop.
    asm volatile("" ::: "memory");
}

// The marks lie outside run_once, and outside what callgrind collects.
void marked_step(display_bench *d, frame_floors *floors, char floor) {
    insn_mark(1);
    run_once(d, floors, floor);
    insn_mark(0);
}

int usage() {
    std::fprintf(stderr, "usage: pandel-bench-count text|full_input|menu|convert|copy|write [N]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3)
        return usage();
    const long n = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 10;
    if (n < 1)
        return usage();
    const char *name = argv[1];
    quiet_stderr quiet;
    for (const char *floor : {"convert", "copy", "write"}) {
        if (std::strcmp(name, floor) != 0)
            continue;
        frame_floors floors;
        if (!floors.ok())
            return 1;
        // "copy" is told from "convert" by its second letter.
        const char which = floor[0] == 'w' ? 'w' : floor[2] == 'n' ? 'c' : 'p';
        for (long i = 0; i < n; ++i)
            marked_step(nullptr, &floors, which);
        return 0;
    }
    display_bench d;
    if (!d.ok())
        return 1;
    bool found = false;
    for (scene s : {scene::text, scene::full_input, scene::menu}) {
        if (std::strcmp(name, scene_name(s)) == 0) {
            d.set_scene(s);
            found = true;
        }
    }
    if (!found)
        return usage();
    // The first refresh warms the caches of the C library (stdio buffers,
    // the allocator's first blocks); it is not counted.
    d.refresh();
    const int before = d.frames_written();
    for (long i = 0; i < n; ++i)
        marked_step(&d, nullptr, 0);
    return d.frames_written() - before == n ? 0 : 1;
}
