/*
 * Lets the media tools read a recording without changing it, and builds three services on that:
 * key-frame pictures kept in memory, a digest of a file, and a clip exported with its manifest.
 * The picture and export jobs each hold a CReadOnlyAccess while the tool and the manifest builder
 * read, and hand on its path() instead of the one they were given. Both write into a temporary
 * folder first. Pictures are loaded into memory before their folder goes, while a clip's folder is
 * returned with the clip, because the caller still needs the file.
 */
#include "serve/MediaAccess.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

#include "FileProbe.h"
#include "Json.h"
#include "Manifest.h"
#include "Reader.h"
#include "TempDir.h"
#include "Tool.h"
#include "media/Export.h"
#include "media/Thumbs.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace jqfile::serve {

// Only a container that is not finalized needs protection. Anything else keeps its own path, with
// no descriptor and no copy, so the destructor has nothing to close.
CReadOnlyAccess::CReadOnlyAccess(const std::string& path) : path_(path) {
  FileProbe probe = ProbeFile(path);
  if (!probe.container || probe.finalized) return;
#if !defined(_WIN32)
  // The library leaves a file alone that another descriptor holds open for
  // writing with a write lock on it; a lock some other writer holds already
  // keeps it out just as well.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // An open that fails, for instance for want of write permission, falls through to the private
  // copy below. On Windows this block is not compiled, so an unfinished container is copied there.
  if (fd_ >= 0) {
#if defined(F_OFD_SETLK)
    // Zeroing leaves l_start and l_len at 0, which with SEEK_SET locks the whole file, however far
    // it grows. It also sets l_pid to 0, which open-file-description locks demand. Such a lock
    // belongs to this descriptor's open file, so closing another descriptor of the same file
    // elsewhere in the process does not drop it.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ::fcntl(fd_, F_OFD_SETLK, &lock);
#endif
    return;
  }
#endif
  // The folder is owned by this object, so path() is good only while the object lives.
  copy_ = std::make_unique<CTempDir>("jqfile-serve-copy");
  path_ = CopyWithSidecar(path, copy_->path());
}

// Closing the descriptor also gives up the lock, so a reader working on path() has to be finished
// before this runs.
CReadOnlyAccess::~CReadOnlyAccess() {
#if !defined(_WIN32)
  if (fd_ >= 0) ::close(fd_);
#endif
}

// The lock is held through the decoding as well as the lookup. A second request for the same
// pictures therefore waits and then finds them in the cache, but a hit also waits while some other
// recording is being decoded.
std::shared_ptr<const std::vector<CThumbCache::Thumb>> CThumbCache::Get(const std::string& path,
                                                                        const std::string& key,
                                                                        bool strip,
                                                                        double durationS) {
  // The single picture and the strip of one file version are separate entries.
  std::string id = key + (strip ? "|strip" : "|first");
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = cache_.find(id);
  if (found != cache_.end()) return found->second;
  auto thumbs = std::make_shared<std::vector<Thumb>>();
  {
    // The access and the folder live only in this block: the pictures must be in memory before it
    // ends.
    CReadOnlyAccess access(path);
    CTempDir folder("jqfile-serve-thumbs");
    media::ThumbsOptions options;
    options.inputs = {access.path()};
    options.outputDir = folder.path();
    // A strip of a 3600 s recording takes a step of 300 s. A 6 s one would give 0.5 s and is held
    // at 1 s. Without the strip, the step is longer than any recording, so one picture comes out.
    options.everySeconds = strip ? std::max(1.0, durationS / 12.0) : 1e9;
    std::ostringstream out, err;
    media::RunThumbs(options, out, err);
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator it(folder.path(), error), end; !error && it != end;
         it.increment(error)) {
      files.push_back(it->path());
    }
    // A directory is listed in no particular order. The fixed-width times in the names make
    // sorting by name the same as sorting by time, and callers pick pictures by position.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      // thumb-HHMMSS.mmm.png
      std::string name = file.filename().string();
      unsigned h = 0, m = 0, s = 0, ms = 0;
      if (std::sscanf(name.c_str(), "thumb-%2u%2u%2u.%3u.png", &h, &m, &s, &ms) != 4) continue;
      std::ifstream in(file, std::ios::binary);
      Thumb thumb;
      // thumb-010203.450.png gives ((1 * 60 + 2) * 60 + 3) * 1000 + 450 = 3723450 ms.
      thumb.timeMs = ((h * 60 + m) * 60 + s) * 1000 + ms;
      thumb.png.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      thumbs->push_back(std::move(thumb));
    }
  }
  cache_[id] = thumbs;
  order_.push_back(id);
  // The entry inserted first goes when a 65th arrives; a hit does not move an entry back. Callers
  // that still hold an evicted list keep it alive through their shared pointer.
  if (order_.size() > 64) {
    cache_.erase(order_.front());
    order_.erase(order_.begin());
  }
  return thumbs;
}

// Reads in pieces of 64 KiB, so memory use does not grow with the file. An empty result also
// covers a digest context that cannot be set up.
std::string FileSha256(const std::string& path) {
  std::unique_ptr<AVSHA, void (*)(void*)> sha(av_sha_alloc(), av_free);
  if (!sha || av_sha_init(sha.get(), 256) < 0) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize got = in.gcount();
    // The last piece is usually short and sets the stream's fail flag, yet its bytes count, so
    // gcount() decides and not the stream's state.
    if (got > 0) {
      av_sha_update(sha.get(), reinterpret_cast<const uint8_t*>(buffer.data()),
                    static_cast<unsigned>(got));
    }
  }
  // The loop ends on a read error just as it does at the end of the file. Without this test, the
  // digest of a partly read file would pass for the whole one's.
  if (in.bad()) return "";
  uint8_t digest[32];
  av_sha_final(sha.get(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    // High half first: the byte 0xa5 becomes "a5".
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

// Exports into a private folder, writes the manifest beside the clip, then reads both back from
// disk for their sizes, bytes and digests. Each failure on the way throws, so a returned clip is
// complete.
ExportedClip ExportClip(const std::string& path, double fromSeconds, double toSeconds,
                        const std::string& name, const std::string& request) {
  ExportedClip clip;
  // Shared ownership keeps the files on disk as long as some copy of the returned clip exists.
  clip.folder = std::make_shared<CTempDir>("jqfile-serve-clip");
  clip.file = (fs::path(clip.folder->path()) / name).string();
  {
    CReadOnlyAccess access(path);
    media::ExportOptions options;
    options.inputs = {access.path()};
    options.output = clip.file;
    options.fromSeconds = fromSeconds;
    options.toSeconds = toSeconds;
    options.json = true;  // the clip's facts, for the manifest
    std::ostringstream out, err;
    int code = media::RunExport(options, out, err);
    if (code != 0) {
      std::string message = err.str();
      while (!message.empty() && message.back() == '\n') message.pop_back();
      throw CToolError(code, message);
    }
    // With exceptions off, bad JSON yields a discarded value, which is not an object and so fails
    // the next test.
    nlohmann::ordered_json facts =
        nlohmann::ordered_json::parse(out.str(), nullptr, /*allow_exceptions=*/false);
    if (!facts.is_object()) throw CToolError(kExitOutput, "the clip's facts cannot be read");
    // The manifest has inputs and output entries of its own, whose paths are set below.
    facts.erase("inputs");
    facts.erase("output");
    facts["request"] = request;
    // The input's digest is of the bytes the export read (a private copy of
    // a file the server may not hold open); its path is the recording's.
    nlohmann::ordered_json manifest = BuildManifest("export", {access.path()}, clip.file, facts);
    manifest["inputs"][0]["path"] = path;
    // The server's token is the key to every recording it serves: it does
    // not travel in a manifest that is handed on.
    bool tokenNext = false;
    // Handles both spellings: in "--token", "abc" the second word is replaced, and "--token=abc"
    // is replaced within the one word.
    for (auto& word : manifest["command_line"]) {
      std::string text = word.get<std::string>();
      if (tokenNext) {
        word = "(withheld)";
      } else if (text.compare(0, 8, "--token=") == 0) {
        word = "--token=(withheld)";
      }
      // Looks at the copy taken before the word was replaced, so the flag holds for exactly one
      // following word.
      tokenNext = text == "--token";
    }
    // All edits come before WriteManifest, since the manifest's digest is taken from the written
    // file.
    manifest["output"]["path"] = name;
    WriteManifest(clip.file, manifest);
  }
  std::error_code error;
  clip.size = fs::file_size(clip.file, error);
  clip.sha256 = FileSha256(clip.file);
  if (error || clip.sha256.empty()) throw CToolError(kExitOutput, "the clip cannot be read back");
  std::ifstream in(ManifestPath(clip.file), std::ios::binary);
  clip.manifest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  clip.manifestSha256 = FileSha256(ManifestPath(clip.file));
  // Reading through the buffer iterators does not set the stream's own flags, so is_open() is what
  // tells a file that never opened.
  if (!in.is_open() || clip.manifest.empty() || clip.manifestSha256.empty()) {
    throw CToolError(kExitOutput, "the clip's manifest cannot be read back");
  }
  return clip;
}

}  // namespace jqfile::serve
