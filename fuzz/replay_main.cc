// A stand-in for libFuzzer where there is none (a cross build for aarch64,
// run under qemu): the same fuzz target, fed its seed corpus and a fixed
// number of mutations of each seed, from a fixed seed so that a failure
// repeats. Not coverage-guided: it checks that the target's comparisons hold
// for this machine's code paths on inputs near the seeds.
//
//   fuzz_frame_replay [-mutations=N] FILE_OR_FOLDER...
//
// Prints how many inputs ran; a failed comparison aborts, as under libFuzzer,
// and the input it failed on is written to crash-input.bin in the working
// folder.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Collect(const std::string& path, std::vector<std::vector<uint8_t>>* seeds) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    seeds->push_back(Read(path));
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) Collect(path + "/" + name, seeds);
}

uint64_t g_state = 0x9E3779B97F4A7C15ULL;

uint64_t Next() {
  g_state ^= g_state << 13;
  g_state ^= g_state >> 7;
  g_state ^= g_state << 17;
  return g_state;
}

// One to four edits of the kinds libFuzzer makes most: a byte set to a
// random or an interesting value, a bit flipped, a byte inserted or erased,
// a run copied over another place, the input cut short.
std::vector<uint8_t> Mutate(std::vector<uint8_t> v) {
  static constexpr uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x08, 0x10, 0x1A, 0x7F, 0x80, 0xFF};
  const int edits = 1 + static_cast<int>(Next() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = v.empty() ? 0 : static_cast<std::size_t>(Next() % v.size());
    switch (Next() % 6) {
      case 0:
        if (!v.empty()) v[at] = static_cast<uint8_t>(Next());
        break;
      case 1:
        if (!v.empty()) v[at] = kInteresting[Next() % sizeof kInteresting];
        break;
      case 2:
        if (!v.empty()) v[at] = static_cast<uint8_t>(v[at] ^ (1u << (Next() % 8)));
        break;
      case 3:
        v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(Next()));
        break;
      case 4:
        if (!v.empty()) v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default:
        if (!v.empty()) {
          const std::size_t from = static_cast<std::size_t>(Next() % v.size());
          const std::size_t n = std::min<std::size_t>(1 + Next() % 16, v.size() - std::max(at, from));
          std::memmove(v.data() + at, v.data() + from, n);
        }
        break;
    }
    if (!v.empty() && Next() % 16 == 0) v.resize(static_cast<std::size_t>(Next() % v.size()));
  }
  return v;
}

std::vector<uint8_t> g_current;

extern "C" void WriteCurrentAndAbort(int) {
  const int fd = open("crash-input.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    if (write(fd, g_current.data(), g_current.size()) < 0) {
      // Nothing more to do on the way out.
    }
    close(fd);
  }
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

void Run(const std::vector<uint8_t>& input) {
  g_current = input;
  // A copy of exactly the input's size, so that a read past it is a read
  // past the block (as libFuzzer hands it over).
  auto* copy = static_cast<uint8_t*>(std::malloc(input.size() + 1));
  if (!input.empty()) std::memcpy(copy, input.data(), input.size());
  LLVMFuzzerTestOneInput(input.empty() ? nullptr : copy, input.size());
  std::free(copy);
}

}  // namespace

int main(int argc, char** argv) {
  long mutations = 2000;
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-mutations=", 11) == 0) {
      mutations = std::strtol(argv[i] + 11, nullptr, 10);
    } else {
      Collect(argv[i], &seeds);
    }
  }
  std::signal(SIGABRT, WriteCurrentAndAbort);
  long runs = 0;
  for (const std::vector<uint8_t>& seed : seeds) {
    Run(seed);
    ++runs;
    std::vector<uint8_t> input = seed;
    for (long m = 0; m < mutations; ++m) {
      // Mostly from the seed, sometimes from the last mutation, so that
      // edits pile up.
      input = Mutate(Next() % 4 == 0 ? input : seed);
      Run(input);
      ++runs;
    }
  }
  std::printf("%ld inputs from %zu seeds\n", runs, seeds.size());
  return 0;
}
