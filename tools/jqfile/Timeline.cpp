/*
 * Draws the figures of a scan as an SVG picture, wraps such a picture in an HTML page, and writes
 * text to disk. TimelineSvg first settles the time span, the bar values and the peak, since every
 * coordinate after that is scaled by them. It then emits background, gaps, bars, key ticks and
 * axes in that order, and later shapes paint over earlier ones. TimelineHtml takes the finished
 * SVG as a string, so it has to be made beforehand. Each Open on the writer needs its Close, or
 * what follows ends up nested inside the wrong element.
 */
#include "Timeline.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Json.h"
#include "Svg.h"
#include "Tool.h"

namespace jqfile {
namespace {

// The margins leave a plot of 910 by 220 with its base line at y = 260. The 60 units below hold
// the key ticks, the time labels and the axis caption.
const double kWidth = 1000, kHeight = 320;
const double kLeft = 70, kRight = 20, kTop = 40, kBottom = 60;

// A label step for the time axis that gives at most a dozen labels.
double AxisStep(double seconds) {
  // Must stay in ascending order, as the first step that fits is taken: for 600 seconds, 30 would
  // need 20 steps, so 60 is chosen with 10.
  const double steps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 14400};
  for (double step : steps) {
    if (seconds / step <= 12) return step;
  }
  // Past 48 hours the step is rounded up to whole hours: 200000 seconds give 5 hours.
  return std::ceil(seconds / 12 / 3600) * 3600;
}

}  // namespace

unsigned SecondsPerBar(size_t seconds) {
  // Rounds up, so 7201 seconds already give 2 per bar. The result is at least 1, even for 0
  // seconds, which keeps the bar loop in TimelineSvg moving.
  return seconds <= 7200 ? 1u : static_cast<unsigned>((seconds + 7199) / 7200);
}

std::string TimelineSvg(const std::string& title, uint32_t durationMs,
                        const RecordingStats& stats) {
  // Takes the longer of the two so that the last bar fits: 9500 ms with 10 buckets spans 10
  // seconds.
  double seconds = std::max(durationMs / 1000.0, static_cast<double>(stats.bytesPerSecond.size()));
  // X and barW divide by this, so an empty recording gets a span of one second.
  if (seconds <= 0) seconds = 1;
  unsigned perBar = SecondsPerBar(stats.bytesPerSecond.size());
  std::vector<double> bars;  // kbit/s per bar
  for (size_t s = 0; s < stats.bytesPerSecond.size(); s += perBar) {
    uint64_t bytes = 0;
    // The second bound is for a last group with fewer than perBar seconds left.
    for (size_t k = s; k < s + perBar && k < stats.bytesPerSecond.size(); ++k) {
      bytes += stats.bytesPerSecond[k];
    }
    // The average over the bar's seconds: 250000 bytes in a 2-second bar are 1000 kbit/s.
    bars.push_back(static_cast<double>(bytes) * 8 / 1000.0 / perBar);
  }
  // Starting at 1 keeps the height division valid when all bars are 0. With several seconds per
  // bar this is the highest average, which can be lower than PeakBitrate().
  double peak = 1;
  for (double bar : bars) peak = std::max(peak, bar);
  const double plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;
  // Maps seconds to x: in a span of 100 seconds, 50 lands at 70 + 455 = 525.
  auto X = [&](double t) { return kLeft + t / seconds * plotW; };
  double baseY = kTop + plotH;

  CXmlWriter xml;
  xml.Raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  xml.Open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                   {"width", Num(kWidth)},
                   {"height", Num(kHeight)},
                   {"viewBox", "0 0 " + Num(kWidth) + " " + Num(kHeight)},
                   {"font-family", "sans-serif"},
                   {"font-size", "12"}});
  xml.TextElement("title", {}, title);
  // The class names must match those given to the shapes below. Once the SVG is inlined in the
  // HTML page, these rules apply to that whole page.
  xml.Raw(
      "<style>.bar{fill:#4a7ebb}.gap{fill:#d9534f;fill-opacity:0.25}"
      ".key{stroke:#222;stroke-width:1}.axis{stroke:#444;stroke-width:1}"
      ".grid{stroke:#ccc;stroke-width:1}</style>\n");
  xml.Empty("rect", {{"x", "0"},
                     {"y", "0"},
                     {"width", Num(kWidth)},
                     {"height", Num(kHeight)},
                     {"fill", "white"}});
  xml.TextElement("text", {{"x", Num(kLeft)}, {"y", "20"}, {"font-size", "14"}},
                  title + ": bitrate per " +
                      (perBar == 1 ? std::string("second") : std::to_string(perBar) + " seconds") +
                      ", key frames, gaps");

  xml.Open("g", {{"id", "gaps"}});
  for (const Gap& gap : stats.gaps) {
    double x0 = X(gap.startMs / 1000.0);
    // At least one unit wide, as a 40 ms gap in an hour would be about 0.01 wide and invisible.
    double w = std::max(1.0, X((gap.startMs + gap.lengthMs) / 1000.0) - x0);
    xml.Open("rect", {{"class", "gap"},
                      {"x", Num(x0)},
                      {"y", Num(kTop)},
                      {"width", Num(w)},
                      {"height", Num(plotH)}});
    // A title inside a shape is what browsers show as its tooltip, so the rect is opened and
    // closed around it.
    xml.TextElement("title", {},
                    "gap at " + FormatClock(gap.startMs / 1000.0) + ": " +
                        std::to_string(gap.frames) + " frames, " +
                        FormatSeconds(gap.lengthMs / 1000.0, 2));
    xml.Close();
  }
  xml.Close();

  xml.Open("g", {{"id", "bars"}});
  double barW = plotW / seconds * perBar;
  for (size_t i = 0; i < bars.size(); ++i) {
    double h = bars[i] / peak * plotH;
    // y grows downwards in SVG, so a bar starts at baseY - h to stand on the base line. It fills
    // 90% of its slot to leave a slit, but keeps 0.5 when thousands of bars make the slots thinner
    // than that.
    xml.Open("rect", {{"class", "bar"},
                      {"x", Num(X(static_cast<double>(i * perBar)))},
                      {"y", Num(baseY - h)},
                      {"width", Num(std::max(0.5, barW * 0.9))},
                      {"height", Num(h)}});
    char label[96];
    std::snprintf(label, sizeof label, "%s: %.1f kbit/s",
                  FormatClock(static_cast<double>(i * perBar)).c_str(), bars[i]);
    xml.TextElement("title", {}, label);
    xml.Close();
  }
  xml.Close();

  // Key ticks hang from 2 to 10 below the base line, clear of the bars above and of the time
  // marks, which start at 10.
  xml.Open("g", {{"id", "keys"}});
  for (uint32_t ms : stats.keyTimesMs) {
    double x = X(ms / 1000.0);
    xml.Empty("line", {{"class", "key"},
                       {"x1", Num(x)},
                       {"y1", Num(baseY + 2)},
                       {"x2", Num(x)},
                       {"y2", Num(baseY + 10)}});
  }
  xml.Close();

  xml.Open("g", {{"id", "axes"}});
  xml.Empty("line", {{"class", "axis"},
                     {"x1", Num(kLeft)},
                     {"y1", Num(baseY)},
                     {"x2", Num(kLeft + plotW)},
                     {"y2", Num(baseY)}});
  xml.Empty("line", {{"class", "axis"},
                     {"x1", Num(kLeft)},
                     {"y1", Num(kTop)},
                     {"x2", Num(kLeft)},
                     {"y2", Num(baseY)}});
  double step = AxisStep(seconds);
  // The small tolerance keeps the label that falls exactly on the end.
  for (double t = 0; t <= seconds + 1e-9; t += step) {
    double x = X(t);
    xml.Empty("line", {{"class", "grid"},
                       {"x1", Num(x)},
                       {"y1", Num(baseY + 10)},
                       {"x2", Num(x)},
                       {"y2", Num(baseY + 16)}});
    xml.TextElement("text", {{"x", Num(x)}, {"y", Num(baseY + 30)}, {"text-anchor", "middle"}},
                    FormatClock(t));
  }
  xml.TextElement(
      "text", {{"x", Num(kLeft + plotW / 2)}, {"y", Num(kHeight - 8)}, {"text-anchor", "middle"}},
      "time (minutes:seconds)");
  char peakLabel[64];
  std::snprintf(peakLabel, sizeof peakLabel, "%.0f kbit/s", peak);
  // Above the axis, where a label of any width has room.
  xml.TextElement("text", {{"x", Num(kLeft)}, {"y", Num(kTop - 6)}, {"text-anchor", "start"}},
                  peakLabel);
  xml.TextElement("text", {{"x", Num(kLeft - 6)}, {"y", Num(baseY)}, {"text-anchor", "end"}}, "0");
  xml.Close();
  return xml.Finish();
}

std::string TimelineHtml(const std::string& title, const std::string& svg,
                         const nlohmann::ordered_json& info) {
  CXmlWriter html;
  html.Raw("<!DOCTYPE html>\n");
  html.Open("html", {{"lang", "en"}});
  html.Open("head");
  html.Empty("meta", {{"charset", "utf-8"}});
  html.TextElement("title", {}, title);
  html.Raw(
      "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
      "td,th{border:1px solid #ccc;padding:2px 8px;text-align:left}</style>\n");
  html.Close();
  html.Open("body");
  html.TextElement("h1", {}, title);
  // The SVG without its XML declaration, inline.
  std::string inlineSvg = svg;
  // An XML declaration has no place inside an HTML body. The cut relies on the line break
  // TimelineSvg writes after it; without one, find gives npos, npos + 1 wraps to 0 and the text
  // stays whole.
  if (inlineSvg.compare(0, 5, "<?xml") == 0) inlineSvg = inlineSvg.substr(inlineSvg.find('\n') + 1);
  html.Raw(inlineSvg);
  html.Open("table", {{"id", "info"}});
  // An ordered_json keeps insertion order, so the rows follow the order in which InfoJson set the
  // keys.
  for (auto it = info.begin(); it != info.end(); ++it) {
    html.Open("tr");
    html.TextElement("th", {}, it.key());
    // Strings are taken out directly, since dumping them would show JSON quotes.
    html.TextElement(
        "td", {},
        it.value().is_string() ? it.value().get<std::string>() : DumpJson(it.value(), -1));
    html.Close();
  }
  html.Close();
  html.Close();
  html.Close();
  return html.Finish();
}

void WriteTextFile(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    throw CToolError(kExitOutput, path + ": cannot be written (" + std::strerror(errno) + ")");
  }
  // Has to come before the first write on the file.
  std::setvbuf(file, nullptr, _IOFBF, 256 * 1024);
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose flushes the buffer, so a full disk may show only here. It stands before ok so that a
  // failed write does not skip the close.
  ok = std::fclose(file) == 0 && ok;
  if (!ok) throw CToolError(kExitOutput, path + ": writing failed");
}

// The stats must come from a scan of this same reader, whose duration sets the time axis.
void WriteTimelineSvg(const std::string& path, const CReader& reader, const RecordingStats& stats) {
  WriteTextFile(path, TimelineSvg(reader.name(), reader.durationMs(), stats));
}

}  // namespace jqfile
