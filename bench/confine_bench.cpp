// What confinement adds to the start of a task: spawning /bin/true and
// waiting for it, unconfined (the baseline) and confined with the default
// policy; the difference is the cost per start (goal: under 1 ms). The
// preparation, done once per job, is measured on its own.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/confine.h"
#include "lib/spawn.h"

namespace {

std::string slot_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/kalto_confine_bench_XXXXXX";
        return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
    }();
    return dir;
}

void start_true(benchmark::State& state, const Confinement* c) {
    SpawnPlan plan;
    plan.path = "/bin/true";
    plan.args = {"true"};
    plan.directory = slot_dir();
    if (c) confine_plan(*c, plan);
    for (auto _ : state) {
        SpawnedChild child;
        SpawnReport failure;
        if (spawn(plan, child, failure) != 0) {
            state.SkipWithError("spawn failed");
            return;
        }
        SpawnReport report;
        spawn_wait_report(child.report, report);
        int st = 0;
        waitpid(child.pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("the task failed");
            return;
        }
    }
}

void BM_TaskStartUnconfined(benchmark::State& state) { start_true(state, nullptr); }
BENCHMARK(BM_TaskStartUnconfined)->Unit(benchmark::kMicrosecond);

void BM_TaskStartConfined(benchmark::State& state) {
    Confinement c;
    c.policy.enabled = true;
    if (prepare_confinement(c, slot_dir(), "", slot_dir() + "/tmp") != 0 || !c.active) {
        state.SkipWithError("this host cannot confine");
        return;
    }
    start_true(state, &c);
}
BENCHMARK(BM_TaskStartConfined)->Unit(benchmark::kMicrosecond);

void BM_ConfinePrepare(benchmark::State& state) {
    for (auto _ : state) {
        Confinement c;
        c.policy.enabled = true;
        benchmark::DoNotOptimize(prepare_confinement(c, slot_dir(), "", ""));
    }
}
BENCHMARK(BM_ConfinePrepare)->Unit(benchmark::kMicrosecond);

}  // namespace
