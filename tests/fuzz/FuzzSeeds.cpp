// Writes the seed inputs of the fuzz targets, built from the test fixtures:
// `FuzzSeeds <folder>` fills <folder>/container, <folder>/stream,
// <folder>/navigation and <folder>/writer (which must exist) with one file
// per seed. A reader seed is a control block as the target reads it, then
// the file bytes; a navigation seed has its script between the two; a
// writer seed is a script. The seeds are kept in the repository
// (tests/fuzz/corpus); run this after a change of an input layout.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "support/ContainerImage.h"
#include "support/Records.h"
#include "support/StreamImage.h"

namespace {

using jq::test::Append;
using jq::test::Bytes;
using jq::test::ContainerImage;
using jq::test::PutLe32;

// Container control: flags, sidecar length; the rest zero.
Bytes ContainerSeed(uint8_t flags, const Bytes& data, const Bytes& sidecar = {}) {
  Bytes seed(16, 0);
  seed[0] = flags;
  PutLe32(seed, 1, static_cast<uint32_t>(sidecar.size()));
  PutLe32(seed, 5, 0x42000000);  // SetPosition(32.0f)
  PutLe32(seed, 9, 1);           // SeekToSecond(1)
  seed[13] = 5;
  Append(seed, data);
  Append(seed, sidecar);
  return seed;
}

// Stream control: flags (file count), the two split points.
Bytes StreamSeed(uint8_t flags, const Bytes& all, size_t second, size_t third) {
  Bytes seed(18, 0);
  seed[0] = flags;
  seed[1] = static_cast<uint8_t>(second);
  seed[2] = static_cast<uint8_t>(second >> 8);
  seed[3] = static_cast<uint8_t>(third - second);
  seed[4] = static_cast<uint8_t>((third - second) >> 8);
  PutLe32(seed, 5, 0x3F000000);  // SetPosition(0.5f)
  PutLe32(seed, 9, 1);
  PutLe32(seed, 13, 700);
  Append(seed, all);
  return seed;
}

// Navigation control: flags, the two split points (or the sidecar length),
// the script length; then the script and the file bytes.
Bytes NavigationSeed(uint8_t flags, size_t second, size_t third, const Bytes& script,
                     const Bytes& files) {
  Bytes seed(6, 0);
  seed[0] = flags;
  seed[1] = static_cast<uint8_t>(second);
  seed[2] = static_cast<uint8_t>(second >> 8);
  seed[3] = static_cast<uint8_t>(third - second);
  seed[4] = static_cast<uint8_t>((third - second) >> 8);
  seed[5] = static_cast<uint8_t>(script.size());
  Append(seed, script);
  Append(seed, files);
  return seed;
}

bool Write(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  bool ok = true;
  auto container = [&](const char* name, const Bytes& seed) {
    ok = Write(folder + "/container/" + name, seed) && ok;
  };
  auto stream = [&](const char* name, const Bytes& seed) {
    ok = Write(folder + "/stream/" + name, seed) && ok;
  };

  // Small payloads keep the seeds to a few KiB.
  ContainerImage pal;
  for (uint32_t k = 0; k < 30; ++k) {
    if (k % 10 == 0) {
      pal.AddKey(k, 60);
    } else {
      pal.AddP(k, 20);
    }
    if (k % 4 == 0) pal.AddAudio(16);
  }
  container("finalized", ContainerSeed(0, pal.Finalized()));
  container("unfinished", ContainerSeed(0, pal.Unfinished()));
  container("unfinished-sidecar", ContainerSeed(1, pal.Unfinished(), pal.WriterSidecar()));
  container("plain-name", ContainerSeed(2, pal.Unfinished()));

  ContainerImage gaps(8, 1);
  gaps.AddKey(0, 60);
  gaps.AddP(1, 20);
  gaps.AddKey(4, 60);
  gaps.AddP(5, 20);
  gaps.AddKey(9, 60);
  gaps.AddRaw(jq::test::PFrame(10, 40));
  Bytes torn = gaps.Unfinished();
  torn.resize(torn.size() - 20);  // the last record cut short
  container("ntsc-gaps-finalized", ContainerSeed(0, gaps.Finalized()));
  container("ntsc-gaps-torn-sidecar", ContainerSeed(1, torn, gaps.Sidecar(4)));

  // Records a thousand frame numbers apart: close to a thousand fillers each.
  ContainerImage sparse;
  sparse.AddKey(0, 0);
  for (uint32_t frameNo = 1; frameNo <= 200001; frameNo += 1000) sparse.AddP(frameNo, 0);
  container("sparse-frame-numbers", ContainerSeed(0, sparse.Unfinished()));

  // Damaged recordings: the scan must resync past the damage, a finalized
  // index that does not hold up must be rebuilt, and a write-back may cut
  // only a torn record, zeros or an index.
  {
    const size_t n = pal.entries().size();
    const size_t victim = pal.entries()[n / 2].offset;
    Bytes header = pal.Finalized();
    for (size_t i = 0; i < 3; ++i) header[victim + i] = 0xFF;
    container("damaged-header-finalized", ContainerSeed(0, header));
    Bytes cut = pal.Unfinished();
    cut.erase(cut.begin() + static_cast<ptrdiff_t>(victim + 14),
              cut.begin() + static_cast<ptrdiff_t>(victim + 24));
    container("payload-cut-unfinished", ContainerSeed(0, cut));
    Bytes zeroedIndex = pal.Finalized();
    std::fill(zeroedIndex.begin() + pal.DataEnd(), zeroedIndex.end(), 0);
    container("zeroed-index-finalized", ContainerSeed(0, zeroedIndex));
    Bytes flipped = pal.Finalized();
    for (size_t k = 1; k < n; k += 3) flipped[pal.DataEnd() + 8 * k + (k % 8)] ^= 0x10;
    container("flipped-entries-finalized", ContainerSeed(0, flipped));
    Bytes zeros = pal.Unfinished();
    std::fill(zeros.begin() + static_cast<ptrdiff_t>(victim - 30),
              zeros.begin() + static_cast<ptrdiff_t>(victim + 60), 0);
    container("zeros-middle-sidecar", ContainerSeed(1, zeros, pal.WriterSidecar()));
    Bytes zeroTail = pal.Unfinished();
    zeroTail.resize(zeroTail.size() + 512, 0);
    container("zero-tail-unfinished", ContainerSeed(0, zeroTail));
    Bytes garbageTail = pal.Unfinished();
    for (int i = 0; i < 64; ++i) garbageTail.push_back(static_cast<uint8_t>(0x5A ^ (i * 29)));
    container("garbage-tail-sidecar", ContainerSeed(1, garbageTail, pal.WriterSidecar()));
    container("stale-sidecar-finalized", ContainerSeed(1, pal.Finalized(), pal.WriterSidecar()));
  }

  namespace s = jq::test::streams;
  Bytes headed = jq::test::StreamHeaderBytes(2, 2, 0x1234);
  Bytes first = s::VideoFrames(0, 20, 5, 600, 40);
  Bytes middle = s::Concat({s::VideoFrames(20, 5, 5, 600, 40), jq::test::AudioFrame(24, 32),
                            s::VideoFrames(25, 10, 5, 600, 40)});
  Bytes last = s::VideoFrames(37, 10, 5, 600, 40);  // 35 and 36 missing
  Bytes one = s::Concat({headed, first});
  stream("one-file", StreamSeed(1, one, 0, 0));
  Bytes all = s::Concat({headed, first, middle, last});
  size_t second = headed.size() + first.size();
  size_t third = second + middle.size();
  stream("three-files", StreamSeed(3, all, second, third));
  stream("two-files-missing-first", StreamSeed(2 | 4, all, second, second));
  // Growing: the last file holds its first 700 bytes at first.
  stream("one-file-growing", StreamSeed(1 | 16, one, 0, 0));
  stream("three-files-growing", StreamSeed(3 | 16, all, second, third));

  Bytes extended = jq::test::StreamHeaderBytes(8, 8, 0);
  for (uint32_t k = 0; k < 12; ++k) {
    Append(extended, jq::test::ExtendedRecord(k % 4 == 0 ? 14 : 11, k, k % 4 == 0 ? 520 : 40,
                                              k == 0 ? 17 : 0));
    if (k % 3 == 0) Append(extended, jq::test::ExtendedRecord(13, k, 32, 0, 1));
  }
  stream("extended", StreamSeed(1, extended, 0, 0));
  stream("extended-split", StreamSeed(2, extended, extended.size() / 2, extended.size() / 2));

  // Navigation: reads between seeks and switches, on the container and
  // then on the stream list (the script's operation bytes are its cases).
  auto navigation = [&](const char* name, const Bytes& seed) {
    ok = Write(folder + "/navigation/" + name, seed) && ok;
  };
  const Bytes tour = {
      7,    40,           // read
      1,    100,          // 50 %
      7,    8,    4,  0,  // backward
      7,    6,    6,  1,  // loop
      7,    12,   5,  1,  // key frames only
      4,    1,    7,  9,  // forward
      3,    1,    7,  4,  // second 1
      0x13, 7,    4,      // the last second
      9,    0x19, 6,  0,  // getters, with null out-pointers
      0x1A, 7,    30,     // no missing-frame reports
      11,   7,    2,      // close, read
  };
  Bytes onContainer = {0, 7, 5};
  Append(onContainer, tour);
  navigation("container-tour", NavigationSeed(0, 0, 0, onContainer, pal.Finalized()));
  navigation("unfinished-sidecar-tour",
             NavigationSeed(4, pal.WriterSidecar().size(), pal.WriterSidecar().size(), onContainer,
                            jq::test::streams::Concat({pal.Unfinished(), pal.WriterSidecar()})));
  Bytes onStreams = {0x10, 7, 5, 0x11, 128, 7, 3};
  Append(onStreams, tour);
  onStreams.push_back(0x10);
  onStreams.push_back(6);
  onStreams.push_back(1);
  onStreams.push_back(7);
  onStreams.push_back(47);  // looping forward across the list
  navigation("stream-tour", NavigationSeed(3, second, third, onStreams, all));

  // Writer: StartWrite (0, name), one record (1, type, size, step, param),
  // a burst (3, count, size), StopWrite (4), a cache size (5, pick),
  // GetWriteInfo (6), a pause (7), producer threads (7 | 0x80, count - 2,
  // action: 1 StopWrite, 2 StartWrite, 0 neither (modulo 3), name; then per
  // thread a count and a size).
  auto writer = [&](const char* name, const Bytes& seed) {
    ok = Write(folder + "/writer/" + name, seed) && ok;
  };
  writer("one-file", {0, 0, 3, 20, 200, 0, 1, 4, 40, 0, 1, 2, 6, 3, 9, 100, 0, 4});
  writer("three-files", {5,    20, 0, 0, 3, 10, 100, 0, 0, 1, 3, 10, 50, 0,
                         0x77, 0,  2, 3, 5, 10, 0,   1, 0, 0, 1, 1,  2,  4});
  writer("gaps-and-bad-lengths", {0, 1, 3, 3,  60, 0, 1, 1, 30,   0, 250, 2, 0x81, 1,    30, 0, 1,
                                  5, 2, 1, 20, 0,  2, 2, 4, 0x82, 0, 10,  0, 1,    0xF0, 2,  4});
  writer("producers-stop-and-change",
         {0, 0, 3, 10, 100, 0,  0x87, 1,    0x31, 0,    5, 200, 0,   7, 50, 1,  3, 0,
          2, 0, 1, 3,  5,   40, 0,    0x8F, 0,    0x20, 2, 8,   100, 0, 8,  30, 0, 4});

  if (!ok) std::fprintf(stderr, "%s: could not write the seeds\n", argv[0]);
  return ok ? 0 : 1;
}
