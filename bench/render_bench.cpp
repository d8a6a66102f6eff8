// The cost of one full refresh of the typical screens, beside its floors:
// one frame of colour words turned into the panel's bytes, a copy of those
// bytes, and their write to a null device. scripts/bench.sh runs every benchmark with
// repetitions interleaved and takes the ratios of the medians, so that the
// ratio is measured side by side on the same machine in the same run.
#include "bench/bench_scene.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

using namespace pandel::bench;

// One display for the whole run: the start-up (pictures, settings, the
// furniture windows) is not what is measured.
display_bench &the_display() {
    static display_bench d;
    return d;
}

template <void (frame_floors::*step)()> void floor_of(benchmark::State &state) {
    frame_floors floors;
    if (!floors.ok()) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    for (auto iteration : state) {
        (void)iteration;
        (floors.*step)();
        benchmark::ClobberMemory();
    }
}

void BM_floor_convert(benchmark::State &state) {
    floor_of<&frame_floors::convert>(state);
}
BENCHMARK(BM_floor_convert);

void BM_floor_copy(benchmark::State &state) {
    floor_of<&frame_floors::copy>(state);
}
BENCHMARK(BM_floor_copy);

void BM_floor_write(benchmark::State &state) {
    floor_of<&frame_floors::write>(state);
}
BENCHMARK(BM_floor_write);

void refresh_scene(benchmark::State &state, scene s) {
    display_bench &d = the_display();
    if (!d.ok()) {
        state.SkipWithError("the display did not start");
        return;
    }
    d.set_scene(s);
    d.refresh();
    const int before = d.frames_written();
    for (auto iteration : state) {
        (void)iteration;
        d.refresh();
    }
    // Every refresh must have written its frame, or nothing was measured.
    if (d.frames_written() - before != static_cast<int>(state.iterations()))
        state.SkipWithError("a refresh wrote no frame");
}

void BM_refresh_text(benchmark::State &state) {
    refresh_scene(state, scene::text);
}
BENCHMARK(BM_refresh_text);

void BM_refresh_full_input(benchmark::State &state) {
    refresh_scene(state, scene::full_input);
}
BENCHMARK(BM_refresh_full_input);

void BM_refresh_menu(benchmark::State &state) {
    refresh_scene(state, scene::menu);
}
BENCHMARK(BM_refresh_menu);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Each refresh prints its trace line; the table goes to stdout.
    quiet_stderr quiet;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
