/*
 * Serves the pages, the JSON API, live streams and clip downloads over cpp-httplib. Bind registers
 * the routes, takes the port and starts the catalogue; Listen then blocks while pool threads run
 * the handlers. Each request passes Admit first, and a handler that needs a recording gets it
 * through RecordingOf, which checks the path against the served root and looks it up in the
 * catalogue. Streams and exports share one set of work slots, and an export leaves its manifest in
 * a short queue for a later request to collect. Handlers run in parallel, so shared counters are
 * atomic and that queue has a mutex.
 */
#include "serve/Server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>

#include "Json.h"
#include "Manifest.h"
#include "TempDir.h"
#include "Tool.h"
#include "serve/Catalog.h"
#include "serve/FragmentedStream.h"
#include "serve/MediaAccess.h"
#include "serve/Page.h"
#include "serve/PathRules.h"
#include "serve/WorkSlots.h"

namespace jqfile::serve {
namespace {

const char* const kTokenCookie = "jqfile_token";
// What a clip export may span at most, in seconds.
const double kLongestClip = 3600;
// How many clips' manifests stay at hand for their download.
const size_t kManifestsKept = 32;

void Refuse(httplib::Response& res, int status, const std::string& reason) {
  res.status = status;
  res.set_content(reason + "\n", "text/plain; charset=utf-8");
}

void SendJson(httplib::Response& res, const nlohmann::ordered_json& value) {
  res.set_header("Cache-Control", "no-store");
  res.set_content(DumpJson(value, -1), "application/json");
}

// The same text either way, in a time that does not tell how much of it matched.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// In "a=1; jqfile_token=x" the second part starts with a blank, which is dropped before the
// comparison. Name and "=" are compared together, so a cookie whose name merely begins with the
// wanted one does not match. An absent cookie gives an empty string.
std::string CookieValue(const httplib::Request& req, const std::string& name) {
  std::string cookies = req.get_header_value("Cookie");
  size_t at = 0;
  while (at < cookies.size()) {
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    std::string part = cookies.substr(at, end - at);
    size_t start = part.find_first_not_of(' ');
    if (start != std::string::npos) part = part.substr(start);
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

// A number of seconds from a query parameter: finite, not negative.
bool ParseSeconds(const std::string& text, double& value) {
  if (text.empty() || text.size() > 32) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // The end pointer must reach the terminator, so "12abc" fails. strtod also reads "inf" and
  // "nan", which isfinite turns away. On failure value may have been overwritten, so callers must
  // not use it.
  return end != nullptr && *end == '\0' && std::isfinite(value) && value >= 0;
}

// A file name for a download made of the recording's name and the clip's times.
std::string DownloadName(const std::string& relative, double from, double to) {
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole text.
  // "a/front door.rec" from 1.5 to 4 becomes "front_door-1.500-4.000.mp4". The narrow character
  // set also keeps quotes and line breaks out of the Content-Disposition header.
  std::string base = relative.substr(relative.find_last_of('/') + 1);
  size_t dot = base.find_last_of('.');
  // A dot in first place starts a hidden file's name and is not taken for an extension.
  if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
  std::string safe;
  for (char c : base) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_';
    safe += plain ? c : '_';
  }
  if (safe.empty()) safe = "clip";
  char times[64];
  std::snprintf(times, sizeof times, "-%.3f-%.3f.mp4", from, to);
  return safe + times;
}

}  // namespace

// Decides two things: whether RunServe makes up a missing token, and whether Bind restricts the
// Host header.
bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.compare(0, 4, "127.") == 0;
}

class CServer::CImpl {
 public:
  // Members are initialised in the order of their declaration, so root_ must stay declared above
  // catalog_, which is built from it. At least one work slot exists even if the configuration says
  // 0.
  explicit CImpl(const ServerConfig& config)
      : config_(config),
        root_(config.folder),
        catalog_(root_),
        slots_(std::make_shared<CWorkSlots>(std::max(1u, config.streams))) {}

  int Bind();
  void Listen() { server_.listen_after_bind(); }
  void Stop() {
    // Set before the server is stopped: running streams poll this flag, and without it a stream
    // could go on until its client left, holding up the end of Listen.
    stopping_ = true;
    server_.stop();
  }
  // The body runs before the members are destroyed, so the catalogue is told to stop while the
  // others still exist.
  ~CImpl() { catalog_.Stop(); }

 private:
  void Routes();
  bool Admit(const httplib::Request& req, httplib::Response& res);
  // The recording a request's "path" names; null after a refusal.
  std::shared_ptr<const Recording> RecordingOf(const httplib::Request& req, httplib::Response& res);
  void ApiRecordings(httplib::Response& res);
  void ApiRecording(const httplib::Request& req, httplib::Response& res);
  void Thumb(const httplib::Request& req, httplib::Response& res);
  void Stream(const httplib::Request& req, httplib::Response& res);
  void Export(const httplib::Request& req, httplib::Response& res);
  void Manifest(const httplib::Request& req, httplib::Response& res);

  ServerConfig config_;
  CServedRoot root_;
  CCatalog catalog_;
  std::shared_ptr<CWorkSlots> slots_;
  CThumbCache thumbs_;
  httplib::Server server_;
  // Filled in Bind before listening starts and only read afterwards, so the handlers need no lock.
  // Empty means that the Host header is not checked.
  std::set<std::string> hosts_;  // Host headers a loopback server answers
  std::atomic<bool> stopping_{false};
  // Counts streams that are sending right now. Slots in use can be more, since exports and streams
  // still being set up hold a slot too.
  std::atomic<unsigned> streamsRunning_{0};
  struct KeptManifest {
    std::string sha256;
    std::string name;  // the download's file name
    std::string bytes;
  };
  // Guards manifests_, which Export changes and Manifest reads on different pool threads.
  std::mutex manifestsMutex_;
  std::deque<KeptManifest> manifests_;  // the most recent clips' manifests, the oldest first
};

// Runs before routing for each request. False means that res already holds the refusal and no
// handler may run. The headers are set first so that refusals carry them as well.
bool CServer::CImpl::Admit(const httplib::Request& req, httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; img-src 'self' blob: data:; media-src 'self' blob:; "
                 "style-src 'self' 'unsafe-inline'; script-src 'self'; frame-ancestors 'none'");
  if (req.method != "GET" && req.method != "HEAD") {
    res.set_header("Allow", "GET, HEAD");
    Refuse(res, 405, "only GET and HEAD");
    return false;
  }
  if (!hosts_.empty()) {
    // A page of another site that a name resolves to 127.0.0.1 for must not
    // read these answers: only the loopback server's own names are served.
    std::string host = req.get_header_value("Host");
    // Host names do not depend on case, and hosts_ is compared in lower case. The unsigned char
    // parameter matters because tolower is undefined for negative values.
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (hosts_.count(host) == 0) {
      Refuse(res, 403, "unknown Host");
      return false;
    }
  }
  if (!config_.token.empty()) {
    // The query parameter wins over the header, and the cookie is tried only when what they gave
    // is empty. A wrong token in the URL is therefore refused even if the cookie is right.
    std::string given = req.has_param("token") ? req.get_param_value("token")
                                               : req.get_header_value("X-Jqfile-Token");
    bool fromQuery = req.has_param("token");
    if (given.empty()) given = CookieValue(req, kTokenCookie);
    if (!SameSecret(given, config_.token)) {
      Refuse(res, 401, "this server needs its token (?token=...)");
      return false;
    }
    // The cookie lets the browser's later requests for scripts, pictures and streams pass without
    // a token in their URLs.
    if (fromQuery) {
      res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + config_.token +
                                       "; Path=/; HttpOnly; SameSite=Strict");
    }
  }
  return true;
}

std::shared_ptr<const Recording> CServer::CImpl::RecordingOf(const httplib::Request& req,
                                                             httplib::Response& res) {
  if (!req.has_param("path")) {
    Refuse(res, 404, "no path");
    return nullptr;
  }
  Resolved resolved = root_.Resolve(req.get_param_value("path"));
  if (resolved.status != 200) {
    Refuse(res, resolved.status, resolved.reason);
    return nullptr;
  }
  // Being a regular file inside the folder is not enough: one the catalogue does not know is
  // answered with 404.
  std::shared_ptr<const Recording> recording = catalog_.Find(resolved.path);
  if (!recording) Refuse(res, 404, "not a recording of this folder");
  return recording;
}

void CServer::CImpl::ApiRecordings(httplib::Response& res) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& recording : catalog_.List()) {
    nlohmann::ordered_json row = recording->info;
    // Assigned after the copy of info, so these keys win over equal names in it.
    row["path"] = recording->relative;
    row["state"] = recording->state;
    row["modified_s"] = recording->modifiedS;
    list.push_back(row);
  }
  // A braced list whose elements are all pairs beginning with a string becomes a JSON object; with
  // any other element it would become an array.
  SendJson(res, {{"folder", config_.folder}, {"recordings", list}});
}

void CServer::CImpl::ApiRecording(const httplib::Request& req, httplib::Response& res) {
  auto recording = RecordingOf(req, res);
  if (!recording) return;
  nlohmann::ordered_json media;
  // An empty codec stands for video that is neither H.264 nor H.265 and is sent as null. Thumb,
  // Stream and Export refuse such a recording.
  media["codec"] = recording->codec.empty() ? nullptr : nlohmann::ordered_json(recording->codec);
  media["width"] = recording->width;
  media["height"] = recording->height;
  media["mime"] = recording->mime;
  bool transcodable = recording->codec == "h265" && CanTranscode();
  // An empty string tells the page that no transcoded stream is on offer.
  media["transcode_mime"] = transcodable ? "video/mp4; codecs=\"avc1.42C01F\"" : "";
  SendJson(res, {{"path", recording->relative},
                 {"state", recording->state},
                 {"info", recording->info},
                 {"gaps", recording->gaps},
                 {"key_frames_ms", recording->keyTimesMs},
                 {"timeline_seconds", recording->timelineSeconds},
                 {"media", media},
                 {"streams", {{"limit", slots_->Count()}, {"running", streamsRunning_.load()}}}});
}

void CServer::CImpl::Thumb(const httplib::Request& req, httplib::Response& res) {
  auto recording = RecordingOf(req, res);
  if (!recording) return;
  if (recording->codec.empty()) {
    Refuse(res, 404, "no picture: the video is not H.264 or H.265");
    return;
  }
  // The mere presence of "n" selects the strip of thumbnails; without it the single picture at
  // index 0 is sent.
  bool strip = req.has_param("n");
  size_t n = 0;
  if (strip) {
    std::string text = req.get_param_value("n");
    // Three digits at most keep stoul within range, and the digit test means it cannot throw.
    if (text.empty() || text.size() > 3 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      Refuse(res, 404, "no such thumbnail");
      return;
    }
    n = std::stoul(text);
  }
  std::shared_ptr<const std::vector<CThumbCache::Thumb>> thumbs;
  try {
    thumbs = thumbs_.Get(recording->path.string(), recording->path.string() + recording->version,
                         strip, recording->durationS());
  } catch (const std::exception&) {
    Refuse(res, 500, "the thumbnail could not be made");
    return;
  }
  // With "list" the answer is the times of the thumbnails, so a page can learn how many there are
  // before it fetches them by "n".
  if (req.has_param("list")) {
    nlohmann::ordered_json times = nlohmann::ordered_json::array();
    for (const auto& thumb : *thumbs) times.push_back(thumb.timeMs);
    SendJson(res, {{"times_ms", times}});
    return;
  }
  // Also covers an empty result, where even index 0 does not exist.
  if (n >= thumbs->size()) {
    Refuse(res, 404, "no such thumbnail");
    return;
  }
  const auto& png = (*thumbs)[n].png;
  res.set_header("Cache-Control", "max-age=60");
  res.set_content(std::string(png.begin(), png.end()), "image/png");
}

void CServer::CImpl::Stream(const httplib::Request& req, httplib::Response& res) {
  auto recording = RecordingOf(req, res);
  if (!recording) return;
  if (recording->codec.empty()) {
    Refuse(res, 415, "the video is not H.264 or H.265: it cannot be played");
    return;
  }
  double from = 0;
  if (req.has_param("from") && !ParseSeconds(req.get_param_value("from"), from)) {
    Refuse(res, 400, "from: a number of seconds");
    return;
  }
  bool transcode = req.get_param_value("transcode") == "1";
  // Taken after the cheap checks, so a malformed request never uses up a slot. TryTake does not
  // make the client wait: a full server answers 503 with Retry-After.
  CWorkSlots::Slot slot = slots_->TryTake();
  if (!slot) {
    res.set_header("Retry-After", "2");
    Refuse(res, 503, "every stream is taken; try again");
    return;
  }
  std::shared_ptr<CFragmentedStream> stream;
  try {
    // Opened before any header goes out, so a failure can still be a 500. Once the provider below
    // is running, the status has been sent and only breaking the connection is left.
    stream = std::make_shared<CFragmentedStream>(recording->path.string(), from, transcode);
  } catch (const std::exception& e) {
    Refuse(res, 500, std::string("the stream cannot start: ") + e.what());
    return;
  }
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Stream-Start-Ms", std::to_string(stream->startMs()));
  char origin[32];
  std::snprintf(origin, sizeof origin, "%.3f", stream->originMs());
  res.set_header("X-Stream-Origin-Ms", origin);
  // HEAD gets the headers alone; the stream and the slot are given up when this function returns.
  if (req.method == "HEAD") {
    res.set_header("Content-Type", "video/mp4");
    return;
  }
  // The lambda holds copies of stream and slot, so both last until httplib drops the provider, and
  // the slot stays taken while data is being sent. One call of the provider sends the whole stream
  // through Run.
  res.set_chunked_content_provider(
      "video/mp4", [this, stream, slot](size_t, httplib::DataSink& sink) {
        ++streamsRunning_;
        std::string error;
        bool whole = stream->Run(
            [&sink](const uint8_t* data, size_t size) {
              return sink.write(reinterpret_cast<const char*>(data), size);
            },
            [this, &sink] { return !stopping_ && sink.is_writable(); }, error);
        --streamsRunning_;
        if (!whole) return false;  // the connection ends: the player sees the stream break off
        // Ends the chunked body; without it httplib would call the provider again and Run would
        // start a second time.
        sink.done();
        return true;
      });
}

void CServer::CImpl::Export(const httplib::Request& req, httplib::Response& res) {
  auto recording = RecordingOf(req, res);
  if (!recording) return;
  if (recording->codec.empty()) {
    Refuse(res, 415, "the video is not H.264 or H.265: it cannot be exported");
    return;
  }
  double from = 0, to = 0;
  // A missing parameter reads as an empty string, which ParseSeconds refuses. A span of exactly
  // 3600 seconds is still allowed.
  if (!ParseSeconds(req.get_param_value("from"), from) ||
      !ParseSeconds(req.get_param_value("to"), to) || to <= from || to - from > kLongestClip) {
    Refuse(res, 400, "from and to: seconds, from before to, at most an hour apart");
    return;
  }
  // The check further down looks at ranges[0] only, so several ranges are refused here, before a
  // slot is taken and the clip is made.
  if (req.ranges.size() > 1) {
    Refuse(res, 416, "one range at most");
    return;
  }
  CWorkSlots::Slot slot = slots_->TryTake();
  if (!slot) {
    res.set_header("Retry-After", "2");
    Refuse(res, 503, "every stream is taken; try again");
    return;
  }
  auto clip = std::make_shared<ExportedClip>();
  std::string name = DownloadName(recording->relative, from, to);
  try {
    // What the request asked for, without a token it may carry.
    char range[64];
    std::snprintf(range, sizeof range, "from=%.3f&to=%.3f", from, to);
    *clip = ExportClip(recording->path.string(), from, to, name,
                       "/export?path=" + recording->relative + "&" + range);
  } catch (const std::exception& e) {
    Refuse(res, 422, std::string("the clip cannot be exported: ") + e.what());
    return;
  }
  slot.reset();  // the sending below is bounded by the file, not by work
  {
    // The manifest is fetched by its SHA-256 (/export/manifest?sha256=...).
    std::lock_guard<std::mutex> lock(manifestsMutex_);
    // The 33rd manifest pushes out the oldest, after which its download is answered with 404.
    manifests_.push_back({clip->manifestSha256, ManifestPath(name), clip->manifest});
    if (manifests_.size() > kManifestsKept) manifests_.pop_front();
  }
  if (req.ranges.size() == 1) {
    // A range must lie inside the clip: httplib would answer one past its end.
    auto range = req.ranges[0];
    auto size = static_cast<ssize_t>(clip->size);
    // httplib gives -1 for a missing end. For a clip of 1000 bytes, "0-499" and "500-" pass,
    // "1000-" fails because its start is not below the size, and "-500", parsed as first -1 and
    // second 500, asks for the last 500 bytes. "-0" asks for nothing and fails.
    bool inside = range.first < 0
                      ? range.second > 0
                      : range.first < size && (range.second < 0 || range.second >= range.first);
    if (!inside) {
      res.set_header("Content-Range", "bytes */" + std::to_string(clip->size));
      Refuse(res, 416, "the range lies outside the clip");
      return;
    }
  }
  res.set_header("X-Content-SHA256", clip->sha256);
  res.set_header("X-Manifest-SHA256", clip->manifestSha256);
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  res.set_header("Cache-Control", "no-store");
  auto file = std::make_shared<std::ifstream>(clip->file, std::ios::binary);
  // The lambda keeps both the clip and the open file until the sending ends. A call delivers at
  // most 64 KiB, and httplib calls again with the next offset: 200000 bytes take three full pieces
  // and one of 3392.
  res.set_content_provider(clip->size, "video/mp4",
                           [clip, file](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::vector<char> buffer(std::min<size_t>(length, 64 * 1024));
                             // A read that ran into the end leaves the fail flag set, and seekg
                             // would then do nothing.
                             file->clear();
                             file->seekg(static_cast<std::streamoff>(offset));
                             file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                             std::streamsize got = file->gcount();
                             // Reading nothing ends the connection; returning true without
                             // progress would make httplib ask for the same offset again.
                             if (got <= 0) return false;
                             return sink.write(buffer.data(), static_cast<size_t>(got));
                           });
}

void CServer::CImpl::Manifest(const httplib::Request& req, httplib::Response& res) {
  std::string sha = req.get_param_value("sha256");
  // Only 64 lower-case hex digits can match a kept SHA-256, so other text is turned away without
  // taking the lock.
  if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos) {
    Refuse(res, 404, "no such manifest");
    return;
  }
  // Held while the bytes are copied into the response, since an export on another thread may
  // remove the entry.
  std::lock_guard<std::mutex> lock(manifestsMutex_);
  for (const KeptManifest& kept : manifests_) {
    if (kept.sha256 != sha) continue;
    res.set_header("Content-Disposition", "attachment; filename=\"" + kept.name + "\"");
    res.set_header("Cache-Control", "no-store");
    res.set_content(kept.bytes, "application/json");
    return;
  }
  Refuse(res, 404, "no such manifest: only the most recent clips' are kept");
}

void CServer::CImpl::Routes() {
  // A connection occupies a pool thread while it is served, a stream for its whole length, so this
  // also bounds how many are served at once. httplib takes ownership of the pool.
  server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_.set_keep_alive_timeout(2);
  server_.set_read_timeout(5, 0);
  // A client that takes nothing for this long loses its stream (and its
  // slot); the page starts a new one when its player runs short.
  server_.set_write_timeout(10, 0);
  server_.set_payload_max_length(64 * 1024);
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Unhandled lets httplib go on to the routes; Handled sends res as Admit left it.
    return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                           : httplib::Server::HandlerResponse::Handled;
  });
  // Makes a handler for a fixed text. Only the pointers are captured, so the text must outlive the
  // server, as the constants of Page.h do.
  auto page = [](const char* text, const char* type) {
    return [text, type](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-cache");
      res.set_content(text, type);
    };
  };
  server_.Get("/", page(kLibraryHtml, "text/html; charset=utf-8"));
  server_.Get("/recording", page(kRecordingHtml, "text/html; charset=utf-8"));
  server_.Get("/static/app.js", page(kAppJs, "text/javascript; charset=utf-8"));
  server_.Get("/static/app.css", page(kAppCss, "text/css; charset=utf-8"));
  server_.Get("/api/recordings",
              [this](const httplib::Request&, httplib::Response& res) { ApiRecordings(res); });
  server_.Get("/api/recording", [this](const httplib::Request& req, httplib::Response& res) {
    ApiRecording(req, res);
  });
  server_.Get("/api/timeline.svg", [this](const httplib::Request& req, httplib::Response& res) {
    auto recording = RecordingOf(req, res);
    if (recording) res.set_content(recording->timelineSvg, "image/svg+xml");
  });
  server_.Get("/api/thumb",
              [this](const httplib::Request& req, httplib::Response& res) { Thumb(req, res); });
  server_.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
    SendJson(res, {{"streams_running", streamsRunning_.load()},
                   {"slots_in_use", slots_->InUse()},
                   {"slots", slots_->Count()}});
  });
  server_.Get("/stream",
              [this](const httplib::Request& req, httplib::Response& res) { Stream(req, res); });
  server_.Get("/export",
              [this](const httplib::Request& req, httplib::Response& res) { Export(req, res); });
  server_.Get("/export/manifest",
              [this](const httplib::Request& req, httplib::Response& res) { Manifest(req, res); });
  // httplib calls this for error statuses, including those set by Refuse, whose text must survive.
  // Only an empty body, such as that of an unknown address, is filled with the status number.
  server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
    }
  });
}

// The order matters: routes exist before the first request, hosts_ needs the port actually bound,
// and the catalogue starts last, so a failed bind throws before any scanning has begun.
int CServer::CImpl::Bind() {
  Routes();
  int port = config_.port;
  if (port == 0) {
    port = server_.bind_to_any_port(config_.host);
    if (port <= 0) throw CToolError(kExitUsage, config_.host + ": cannot listen there");
  } else if (!server_.bind_to_port(config_.host, port)) {
    throw CToolError(kExitUsage,
                     config_.host + ":" + std::to_string(port) + ": cannot listen there (in use?)");
  }
  if (IsLoopback(config_.host)) {
    std::string p = ":" + std::to_string(port);
    hosts_ = {"127.0.0.1" + p, "localhost" + p, "[::1]" + p};
    hosts_.insert(
        (config_.host.find(':') != std::string::npos ? "[" + config_.host + "]" : config_.host) +
        p);
  }
  catalog_.Start(config_.rescanMs);
  return port;
}

CServer::CServer(const ServerConfig& config) : impl_(std::make_unique<CImpl>(config)) {}
// Defined here, where CImpl is complete, because unique_ptr needs the full type to delete it.
CServer::~CServer() = default;
int CServer::Bind() { return impl_->Bind(); }
void CServer::Listen() { impl_->Listen(); }
void CServer::Stop() { impl_->Stop(); }

}  // namespace jqfile::serve
