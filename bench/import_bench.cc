// Media tag import over a directory of 1,000 mixed files (MP3 with and without ID3v1, AVI,
// images, archives, programs, text): files imported per second, and the bytes the importers
// read per file, from the kernel's count of this process's reads (/proc/self/io "rchar"),
// next to the average file size. The importers read headers and tags, never whole files.
//
// IMPORT_BENCH_FILES overrides the file count (default 1000).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/meta.h"
#include "media/importer.h"
#include "support/scratch_dir.h"
#include "support/wire_bytes.h"

namespace {

using support::Bytes;
using support::bytes;
using support::join;
using support::le32;
using support::text;

Bytes fill(size_t count, uint8_t byte = 0) { return Bytes(count, byte); }
Bytes field(const std::string& s, size_t width) {
  Bytes out = text(s);
  out.resize(width, ' ');
  return out;
}
Bytes chunk(const char* id, const Bytes& data) { return join({text(id), le32(uint32_t(data.size())), data}); }

// MPEG-1 layer III at 128 kbit/s and 44100 Hz: frames of 417 bytes, one after another.
Bytes mp3File(size_t size, bool tagged) {
  Bytes frame = join({bytes({0xFF, 0xFB, 0x90, 0x64}), fill(413)});
  Bytes out;
  out.reserve(size + 128);
  while (out.size() + frame.size() <= size) out.insert(out.end(), frame.begin(), frame.end());
  if (tagged) {
    const Bytes tag = join({text("TAG"), field("A title", 30), field("An artist", 30), field("An album", 30),
                            text("2001"), fill(28), bytes({0, 3, 12})});
    out.insert(out.end(), tag.begin(), tag.end());
  }
  return out;
}

Bytes aviFile(size_t size) {
  const Bytes strh = chunk("strh", join({text("vids"), text("DIVX"), fill(12), le32(1), le32(25), fill(4),
                                         le32(135000), fill(20)}));
  const Bytes hdrl = chunk("LIST", join({text("hdrl"), chunk("avih", fill(56)), chunk("LIST", join({text("strl"), strh}))}));
  const size_t movi = size > hdrl.size() + 32 ? size - hdrl.size() - 32 : 4;
  return join({text("RIFF"), le32(uint32_t(4 + hdrl.size() + 8 + movi)), text("AVI "), hdrl, chunk("movi", fill(movi))});
}

struct Kind {
  const char* extension;
  size_t size;
  int weight;  // of every 20 files
};

uint64_t bytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

class MixedDirectory {
 public:
  explicit MixedDirectory(int count) {
    const Kind kinds[] = {{".mp3", 600000, 6}, {".avi", 500000, 4}, {".jpg", 60000, 2}, {".png", 40000, 1},
                          {".zip", 100000, 2}, {".exe", 80000, 1}, {".mpeg", 300000, 1}, {".txt", 10000, 3}};
    std::vector<const Kind*> order;
    for (const Kind& kind : kinds) {
      for (int i = 0; i < kind.weight; ++i) order.push_back(&kind);
    }
    for (int i = 0; i < count; ++i) {
      const Kind& kind = *order[size_t(i) % order.size()];
      const std::string name = "file" + std::to_string(i) + kind.extension;
      Bytes content;
      if (std::string(kind.extension) == ".mp3") {
        content = mp3File(kind.size, i % 2 == 0);
      } else if (std::string(kind.extension) == ".avi") {
        content = aviFile(kind.size);
      } else {
        content = fill(kind.size, uint8_t(i));
      }
      dir_.write(name, content);
      files_.push_back({dir_.file(name), name});
      total_bytes_ += content.size();
    }
  }
  const std::vector<std::pair<std::string, std::string>>& files() const { return files_; }
  uint64_t totalBytes() const { return total_bytes_; }

 private:
  support::ScratchDir dir_{"import-bench"};
  std::vector<std::pair<std::string, std::string>> files_;  // path, name
  uint64_t total_bytes_ = 0;
};

void BM_ImportMixedDirectory(benchmark::State& state) {
  int count = int(state.range(0));
  if (const char* text = std::getenv("IMPORT_BENCH_FILES")) count = std::max(1, std::atoi(text));
  MixedDirectory directory(count);
  uint64_t read = 0;
  size_t tagged = 0;
  for (auto _ : state) {
    const uint64_t before = bytesReadSoFar();
    for (const auto& [path, name] : directory.files()) {
      Meta meta;
      if (!importFile(meta, path, name)) state.SkipWithError("a file could not be imported");
      tagged += meta.tagCount();
    }
    read += bytesReadSoFar() - before;
  }
  const double imports = double(state.iterations()) * count;
  state.counters["files_per_s"] = benchmark::Counter(imports, benchmark::Counter::kIsRate);
  state.counters["bytes_read_per_file"] = double(read) / imports;
  state.counters["file_bytes_per_file"] = double(directory.totalBytes()) / count;
  // A check that the files were recognised: above the 2 tags ("Name", "Size") of a file no
  // importer knows.
  state.counters["tags_per_file"] = double(tagged) / imports;
}
BENCHMARK(BM_ImportMixedDirectory)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
