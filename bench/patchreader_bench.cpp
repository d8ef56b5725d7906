// Throughput and peak memory of the diff parser on a generated pull request of about 100 MB and
// 20,000 files (modified files with several hunks, new, deleted, moved, binary and mode-only
// files, content lines beginning "++"/"--", quoted paths).
//
//   bench_patchreader [diff-path]   the diff is written there and kept (for comparing with
//                                   `git apply --numstat diff-path`); otherwise a temporary file
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "praxo_core/core/patchreader.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 20000;

fs::path g_diff_path;
std::uintmax_t g_diff_size = 0;
long g_rss_before_kb = 0;

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Appends the pieces in order; building texts with operator+ on temporaries trips a false
// -Wrestrict warning of g++ 12 when inlined.
template <class... T>
void put(std::string& out, const T&... pieces) {
  (out.append(pieces), ...);
}

std::string num(int n) { return std::to_string(n); }

void code_line(std::string& out, std::string_view prefix, int file, int line) {
  put(out, prefix, "    result_", num(line), " = transform(value_", num(file % 97), ", ",
      num(line * 31 % 1000), ");  // keep the totals stable\n");
}

// One hunk: three context lines, `removed` old lines, `added` new lines, three context lines.
void write_hunk(std::string& out, int file, int old_start, int new_start, int removed, int added) {
  put(out, "@@ -", num(old_start), ",", num(6 + removed), " +", num(new_start), ",", num(6 + added),
      " @@ int compute()\n");
  for (int k = 0; k < 3; ++k) code_line(out, " ", file, old_start + k);
  for (int k = 0; k < removed; ++k) {
    // Every fifth removed line is a comment whose text begins with "--".
    if (k % 5 == 4) {
      put(out, "--- old note ", num(k), "\n");
    } else {
      code_line(out, "-", file, 500 + k);
    }
  }
  for (int k = 0; k < added; ++k) {
    // Every seventh added line is an increment whose text begins with "++".
    if (k % 7 == 6) {
      put(out, "+++counter_", num(k), ";\n");
    } else {
      code_line(out, "+", file, 700 + k);
    }
  }
  for (int k = 0; k < 3; ++k) code_line(out, " ", file, old_start + removed + 3 + k);
}

std::string file_name(int i) {
  std::string name;
  put(name, "src/module_", num(i % 211), "/component_", num(i),
      i % 3 == 0   ? ".py"
      : i % 3 == 1 ? ".ts"
                   : ".go");
  return name;
}

void write_file_section(std::string& out, int i) {
  const std::string name = file_name(i);
  const int kind = i % 100;
  if (kind < 8) {  // new file
    put(out, "diff --git a/", name, " b/", name, "\nnew file mode 100644\nindex 0000000..1a2b3c4\n",
        "--- /dev/null\n+++ b/", name, "\n@@ -0,0 +1,70 @@\n");
    for (int k = 0; k < 70; ++k) code_line(out, "+", i, k);
  } else if (kind < 13) {  // deleted file
    put(out, "diff --git a/", name, " b/", name, "\ndeleted file mode 100644\n",
        "index 1a2b3c4..0000000\n--- a/", name, "\n+++ /dev/null\n@@ -1,70 +0,0 @@\n");
    for (int k = 0; k < 70; ++k) code_line(out, "-", i, k);
  } else if (kind < 17) {  // move with edits
    std::string to;
    put(to, "lib/moved_", num(i), ".py");
    put(out, "diff --git a/", name, " b/", to, "\nsimilarity index 91%\nrename from ", name,
        "\nrename to ", to, "\nindex 1a2b3c4..5d6e7f8 100644\n--- a/", name, "\n+++ b/", to, "\n");
    write_hunk(out, i, 10, 10, 4, 6);
  } else if (kind < 19) {  // binary
    std::string png;
    put(png, "assets/image_", num(i), ".png");
    put(out, "diff --git a/", png, " b/", png, "\nindex 1a2b3c4..5d6e7f8 100644\n",
        "Binary files a/", png, " and b/", png, " differ\n");
  } else if (kind < 20) {  // mode only
    put(out, "diff --git a/", name, " b/", name, "\nold mode 100644\nnew mode 100755\n");
  } else {  // modified, several hunks; some names need git's quoting
    std::string a, b;
    if (kind == 99) {
      put(a, "\"a/caf\\303\\251_", num(i), ".md\"");
      put(b, "\"b/caf\\303\\251_", num(i), ".md\"");
    } else {
      put(a, "a/", name);
      put(b, "b/", name);
    }
    put(out, "diff --git ", a, " ", b, "\nindex 1a2b3c4..5d6e7f8 100644\n--- ", a, "\n+++ ", b,
        "\n");
    int old_start = 5, new_start = 5;
    for (int h = 0; h < 5; ++h) {
      const int removed = 2 + (i + h) % 5, added = 3 + (i * 7 + h) % 6;
      write_hunk(out, i, old_start, new_start, removed, added);
      old_start += 6 + removed + 40;
      new_start += 6 + added + 40;
    }
  }
}

void generate(const fs::path& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  std::string buffer;
  for (int i = 0; i < kFiles; ++i) {
    write_file_section(buffer, i);
    if (buffer.size() > (1 << 20)) {
      file << buffer;
      buffer.clear();
    }
  }
  file << buffer;
}

void BM_ParseDiffFile(benchmark::State& state) {
  std::size_t files = 0;
  for (auto _ : state) {
    auto changes = praxo::core::patchreader::parse_diff_file(g_diff_path);
    files = changes.size();
    benchmark::DoNotOptimize(changes.data());
  }
  const double diff_mb = static_cast<double>(g_diff_size) / (1 << 20);
  const double peak_mb = static_cast<double>(peak_rss_kb()) / 1024;
  state.SetBytesProcessed(static_cast<int64_t>(g_diff_size) * state.iterations());
  state.counters["files"] = static_cast<double>(files);
  state.counters["diff_MB"] = diff_mb;
  state.counters["peak_rss_MB"] = peak_mb;
  state.counters["rss_before_MB"] = static_cast<double>(g_rss_before_kb) / 1024;
  state.counters["peak_per_diff"] = peak_mb / diff_mb;
}
BENCHMARK(BM_ParseDiffFile)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const bool keep = argc > 1;
  std::string temp_name;
  put(temp_name, "praxo_bench_", num(static_cast<int>(::getpid())), ".diff");
  g_diff_path = keep ? fs::path(argv[1]) : fs::temp_directory_path() / temp_name;
  if (!keep || !fs::exists(g_diff_path)) generate(g_diff_path);
  g_diff_size = fs::file_size(g_diff_path);
  g_rss_before_kb = peak_rss_kb();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!keep) fs::remove(g_diff_path);
  return 0;
}
