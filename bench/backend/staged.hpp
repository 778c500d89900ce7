// The benchmarks that run the staged application (the real program with the development backend beside it) under
// Xvfb and a private session bus; see staged.cpp.
#pragma once

namespace bench_backend {

void bench_idle(int seconds);
void bench_long_line();
void bench_big_ping();
void bench_flood();

}
