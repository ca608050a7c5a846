/*
 * Holds the browser's side of the server as four constants: two HTML shells, one stylesheet and
 * one script. Both shells load the same script, which looks at the body's data-page to choose the
 * list or the single recording. The shells carry no data of their own: the script fetches JSON,
 * SVG, pictures and video, and fills elements it finds by id. An id, data-key or state class
 * renamed in one constant must therefore be renamed in the others. Everything between the
 * raw-string delimiters, comments included, is part of the text, and the closing delimiter must
 * not occur inside it.
 */
#include "serve/Page.h"

namespace jqfile::serve {

// Each data-key is the name of a field in the entries of /api/recordings, and the script sorts by
// the field of the heading clicked; the picture column has no key and does not sort. The headings
// must stand in the order in which the script appends its cells: picture, name, modified,
// duration, size, state, gaps. The table body starts empty and is rebuilt on each redraw. The
// message for an empty folder starts hidden, so that it does not show before the first answer has
// come; the script reveals it when the list has no entries at all, not when the filter hides them.
const char* const kLibraryHtml = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Recordings</title>
<link rel="stylesheet" href="/static/app.css">
</head>
<body data-page="library">
<header><h1>Recordings</h1><span id="folder" class="muted"></span></header>
<main>
<div class="tools"><input id="filter" type="search" placeholder="Filter: name or state" aria-label="Filter">
<span id="count" class="muted"></span></div>
<div class="scroll">
<table id="library">
<thead><tr>
<th>Picture</th>
<th class="sortable" data-key="path">Name</th>
<th class="sortable" data-key="modified_s">Modified</th>
<th class="sortable" data-key="duration_ms">Duration</th>
<th class="sortable" data-key="size_bytes">Size</th>
<th class="sortable" data-key="state">State</th>
<th class="sortable" data-key="gaps">Gaps</th>
</tr></thead>
<tbody></tbody>
</table>
</div>
<p id="empty" class="muted" hidden>No recordings in this folder yet; the list updates when files appear.</p>
</main>
<script src="/static/app.js"></script>
</body>
</html>
)HTML";

// The script tag stands at the end of the body because the script looks up these elements as soon
// as it runs. The video is muted since browsers commonly refuse to start playback with sound
// before the user has acted, and the script starts it by itself. The clip fields hold seconds on
// the recording's clock. The script first sets the end to 10 s or the timeline's length if that is
// less, so a 6.4 s recording gets 6.4. The buttons copy the player's position with one decimal, to
// match the step of 0.1. The timeline and strip boxes stay empty until their data arrives.
const char* const kRecordingHtml = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Recording</title>
<link rel="stylesheet" href="/static/app.css">
</head>
<body data-page="recording">
<header><a href="/" id="back">&larr; Recordings</a><h1 id="title"></h1><span id="state" class="state"></span></header>
<main>
<section id="player-box">
<video id="player" controls muted playsinline></video>
<p id="play-note" class="note" hidden></p>
</section>
<section>
<h2>Timeline <span class="muted">(click: play from the key frame there; shift-click: clip end)</span></h2>
<div id="timeline"></div>
</section>
<section>
<h2>Key frames</h2>
<div id="strip"></div>
</section>
<section id="export-box">
<h2>Export this clip</h2>
<div class="tools">
<label>from <input id="clip-from" type="number" min="0" step="0.1" value="0"> s</label>
<button id="set-from" type="button">from the player</button>
<label>to <input id="clip-to" type="number" min="0" step="0.1" value="0"> s</label>
<button id="set-to" type="button">to the player</button>
<button id="export" type="button">Export MP4</button>
</div>
<p id="export-result"></p>
</section>
<section>
<h2>Info</h2>
<div class="scroll"><table id="info"><tbody></tbody></table></div>
</section>
<section>
<h2>Gaps</h2>
<div class="scroll"><table id="gaps">
<thead><tr><th>start</th><th>start_ms</th><th>frames</th><th>length</th></tr></thead>
<tbody></tbody></table></div>
<p id="no-gaps" class="muted" hidden>No gaps.</p>
</section>
</main>
<script src="/static/app.js"></script>
</body>
</html>
)HTML";

// The state classes are built in the script as "state-" plus the recording's state, so a state
// without a rule here keeps the grey of .state; the coloured rules must follow it, because with
// equal specificity the later one wins. The same holds for the narrow-screen block at the end. The
// timeline's SVG can stretch to the full width because the script removes its width and height and
// leaves the viewBox to set the proportions. The arrows are CSS escapes, which the raw string
// passes on untouched. Digests are long words without spaces and need overflow-wrap to break on
// small screens.
const char* const kAppCss = R"CSS(
* { box-sizing: border-box; }
body { font-family: sans-serif; margin: 0; color: #222; background: #f6f6f4; }
header { display: flex; flex-wrap: wrap; align-items: baseline; gap: 0.5em 1em; padding: 0.6em 1em;
  background: #2d3e50; color: #fff; }
header h1 { font-size: 1.2em; margin: 0; overflow-wrap: anywhere; }
header a { color: #cfe3ff; }
main { padding: 0.8em 1em; max-width: 1100px; }
section { margin-bottom: 1.2em; }
h2 { font-size: 1em; margin: 0.6em 0 0.3em; }
.muted { color: #777; font-weight: normal; }
header .muted { color: #c9d3dd; }
.tools { display: flex; flex-wrap: wrap; gap: 0.4em 0.8em; align-items: center; margin-bottom: 0.6em; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; background: #fff; }
td, th { border: 1px solid #ddd; padding: 3px 8px; text-align: left; vertical-align: middle; }
th.sortable { cursor: pointer; user-select: none; }
th.sorted-up::after { content: " \25B2"; }
th.sorted-down::after { content: " \25BC"; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
img.thumb { width: 96px; display: block; }
.state { padding: 1px 6px; border-radius: 3px; background: #ddd; color: #222; }
.state-finalized, .state-complete { background: #d4edda; }
.state-unfinished { background: #fff3cd; }
.state-damaged, .state-unreadable { background: #f8d7da; }
video { width: 100%; max-height: 45vh; background: #000; display: block; }
#timeline svg { width: 100%; height: auto; display: block; cursor: crosshair; background: #fff; }
#strip { display: flex; gap: 6px; overflow-x: auto; padding-bottom: 4px; }
#strip figure { margin: 0; cursor: pointer; text-align: center; font-size: 0.8em; }
#strip img { width: 120px; display: block; }
.note { background: #fff3cd; padding: 0.5em; border: 1px solid #e0c96b; }
input[type=number] { width: 6em; }
#export-sha, #manifest-sha { overflow-wrap: anywhere; }
@media (max-width: 600px) {
  main { padding: 0.5em; }
  img.thumb { width: 56px; }
  td, th { padding: 2px 4px; }
  #strip img { width: 88px; }
}
)CSS";

// Each play() takes a new session number and aborts the previous fetch; an older loop leaves once
// its number no longer matches, so one stream feeds the player. The stream's origin becomes
// timestampOffset: a key frame at 10000 ms with origin 9920 gives 9.92, which keeps reordered
// pictures on the recording's clock. Reading pauses while over 30 s lie ahead, and once over 60 s
// lie behind, all but the last 30 s of that is dropped. A long pause can make the server cut the
// stream; the half-second timer then restarts it when under 5 s remain.
const char* const kAppJs = R"JS('use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const enc = encodeURIComponent;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  function clock(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, r = s % 60;
    const two = (n) => String(n).padStart(2, '0');
    return h > 0 ? h + ':' + two(m) + ':' + two(r) : m + ':' + two(r);
  }
  function bytes(n) {
    if (n >= 1e9) return (n / 1e9).toFixed(2) + ' GB';
    if (n >= 1e6) return (n / 1e6).toFixed(1) + ' MB';
    if (n >= 1e3) return (n / 1e3).toFixed(1) + ' kB';
    return n + ' B';
  }
  function cell(row, text, cls) {
    const td = document.createElement('td');
    td.textContent = text;
    if (cls) td.className = cls;
    row.appendChild(td);
    return td;
  }

  // ---- The library page ----
  function libraryPage() {
    let rows = [], lastText = '', sortKey = 'path', sortUp = true;
    const body = document.querySelector('#library tbody');
    function render() {
      const filter = $('filter').value.trim().toLowerCase();
      const shown = rows.filter((r) => !filter || (r.path + ' ' + r.state).toLowerCase().includes(filter));
      shown.sort((a, b) => {
        const x = a[sortKey] ?? '', y = b[sortKey] ?? '';
        const c = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y));
        return sortUp ? c : -c;
      });
      body.textContent = '';
      for (const r of shown) {
        const tr = document.createElement('tr');
        tr.dataset.path = r.path;
        const pic = document.createElement('td');
        const img = document.createElement('img');
        img.className = 'thumb';
        img.alt = '';
        img.loading = 'lazy';
        img.src = '/api/thumb?path=' + enc(r.path) + '&v=' + enc(String(r.size_bytes));
        img.onerror = () => { img.remove(); pic.textContent = '\u2014'; };
        pic.appendChild(img);
        tr.appendChild(pic);
        const name = document.createElement('td');
        const a = document.createElement('a');
        a.href = '/recording?path=' + enc(r.path);
        a.textContent = r.path;
        name.appendChild(a);
        tr.appendChild(name);
        const when = new Date((r.modified_s || 0) * 1000);
        const m = cell(tr, when.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }), 'modified');
        m.title = when.toISOString();
        const d = cell(tr, r.error ? '' : clock((r.duration_ms || 0) / 1000) + ' (' + ((r.duration_ms || 0) / 1000).toFixed(3) + ' s)', 'num duration');
        d.dataset.ms = r.duration_ms ?? '';
        cell(tr, r.error ? '' : bytes(r.size_bytes || 0), 'num');
        const st = cell(tr, r.state, 'state-cell');
        st.innerHTML = '';
        const span = document.createElement('span');
        span.className = 'state state-' + r.state;
        span.textContent = r.state;
        if (r.error) span.title = r.error;
        st.appendChild(span);
        cell(tr, r.error ? r.error : String(r.gaps), r.error ? '' : 'num gaps');
        body.appendChild(tr);
      }
      $('count').textContent = shown.length + ' of ' + rows.length + ' recordings';
      $('empty').hidden = rows.length !== 0;
      for (const th of document.querySelectorAll('th.sortable')) {
        th.classList.toggle('sorted-up', th.dataset.key === sortKey && sortUp);
        th.classList.toggle('sorted-down', th.dataset.key === sortKey && !sortUp);
      }
    }
    async function load() {
      try {
        const resp = await fetch('/api/recordings', { cache: 'no-store' });
        const text = await resp.text();
        if (resp.ok && text !== lastText) {
          lastText = text;
          const data = JSON.parse(text);
          rows = data.recordings;
          $('folder').textContent = data.folder;
          render();
          document.body.dataset.loaded = 'yes';
        }
      } catch (e) { /* the next poll tries again */ }
    }
    $('filter').addEventListener('input', render);
    for (const th of document.querySelectorAll('th.sortable')) {
      th.addEventListener('click', () => {
        if (sortKey === th.dataset.key) sortUp = !sortUp; else { sortKey = th.dataset.key; sortUp = true; }
        render();
      });
    }
    load();
    setInterval(load, 2000);  // a recorder writing into the folder shows up
  }

  // ---- A recording's page ----
  function recordingPage() {
    const path = new URLSearchParams(location.search).get('path') || '';
    const video = $('player');
    let rec = null, mime = '', transcode = false, session = 0, controller = null, svg = null, playhead = null;
    const note = (text) => { $('play-note').textContent = text; $('play-note').hidden = !text; };

    function keyAtOrBefore(seconds) {
      let best = rec.key_frames_ms.length ? rec.key_frames_ms[0] : 0;
      for (const ms of rec.key_frames_ms) { if (ms <= seconds * 1000 + 0.5) best = ms; else break; }
      return best / 1000;
    }
    function idle(sb) {
      return sb.updating ? new Promise((r) => sb.addEventListener('updateend', r, { once: true })) : Promise.resolve();
    }
    function append(sb, data) {
      return new Promise((resolve, reject) => {
        sb.addEventListener('updateend', resolve, { once: true });
        sb.addEventListener('error', reject, { once: true });
        sb.appendBuffer(data);
      });
    }
    // Plays from the key frame at or before `seconds`: a new stream from the
    // server, its timestamps placed on the recording's clock.
    async function play(seconds) {
      const mine = ++session;
      resumeFrom = false;
      if (controller) controller.abort();
      controller = new AbortController();
      const signal = controller.signal;
      const source = new MediaSource();
      video.src = URL.createObjectURL(source);
      await new Promise((r) => source.addEventListener('sourceopen', r, { once: true }));
      if (mine !== session) return;
      source.duration = rec.timeline_seconds;
      const sb = source.addSourceBuffer(mime);
      let resp;
      try {
        resp = await fetch('/stream?path=' + enc(path) + '&from=' + seconds.toFixed(3) + (transcode ? '&transcode=1' : ''), { signal });
      } catch (e) { return; }
      if (resp.status === 503) {
        note('The server is busy with other streams; trying again in 2 s.');
        await sleep(2000);
        if (mine === session) play(seconds);
        return;
      }
      if (!resp.ok) { note('The stream failed: ' + await resp.text()); return; }
      if (!transcode) note('');
      const start = Number(resp.headers.get('X-Stream-Start-Ms')) / 1000;
      // The stream's clock starts at its origin, before the key frame when
      // the pictures are reordered.
      const origin = resp.headers.get('X-Stream-Origin-Ms');
      sb.timestampOffset = origin === null ? start : Number(origin) / 1000;
      document.body.dataset.streamStart = String(start);
      const reader = resp.body.getReader();
      let placed = false;
      try {
        for (;;) {
          const chunk = await reader.read();
          if (mine !== session) { reader.cancel(); return; }
          if (chunk.done) break;
          await append(sb, chunk.value);
          if (!placed && sb.buffered.length) {
            placed = true;
            video.currentTime = Math.max(start, sb.buffered.start(0));
            video.play().catch(() => {});
          }
          // Reads no further while 30 s lie ahead of the playhead; drops what
          // lies well behind it.
          while (mine === session && sb.buffered.length &&
                 sb.buffered.end(sb.buffered.length - 1) - video.currentTime > 30) {
            if (video.currentTime - sb.buffered.start(0) > 60) {
              sb.remove(sb.buffered.start(0), video.currentTime - 30);
              await idle(sb);
            }
            await sleep(250);
          }
        }
      } catch (e) {
        // The server gives up on a reader that stalls (a long pause): the
        // stream starts again from where the player is when it runs short.
        if (mine === session) {
          resumeFrom = true;
          document.body.dataset.cut = String((Number(document.body.dataset.cut) || 0) + 1);
          // Where the cut stream's data ends (for tests and diagnosis).
          try {
            document.body.dataset.cutAt = String(sb.buffered.length ? sb.buffered.end(sb.buffered.length - 1) : 0);
          } catch (e) { /* the buffer left its source meanwhile */ }
        }
        return;
      }
      if (mine === session && source.readyState === 'open') {
        await idle(sb);
        try { source.endOfStream(); } catch (e) { /* closed meanwhile */ }
      }
    }
    // A gap in the recording leaves a hole in what the player holds: step over it.
    let lastTime = -1, resumeFrom = false;
    setInterval(() => {
      if (resumeFrom && video.buffered.length &&
          video.buffered.end(video.buffered.length - 1) - video.currentTime < 5) {
        resumeFrom = false;
        document.body.dataset.resumed = String((Number(document.body.dataset.resumed) || 0) + 1);
        play(keyAtOrBefore(video.currentTime));
        return;
      }
      if (video.paused || !video.buffered.length) return;
      if (video.currentTime === lastTime) {
        for (let i = 0; i < video.buffered.length; i++) {
          const s = video.buffered.start(i);
          if (s > video.currentTime && s - video.currentTime < 30) { video.currentTime = s; break; }
        }
      }
      lastTime = video.currentTime;
    }, 500);
    video.addEventListener('seeking', () => {
      if (!rec || !mime) return;
      const t = video.currentTime;
      for (let i = 0; i < video.buffered.length; i++) {
        if (t >= video.buffered.start(i) && t <= video.buffered.end(i)) return;
      }
      play(keyAtOrBefore(t));
    });
    video.addEventListener('timeupdate', () => {
      if (!playhead) return;
      const x = timeToX(video.currentTime);
      playhead.setAttribute('x1', x);
      playhead.setAttribute('x2', x);
    });

    function axis() {
      const line = svg.querySelector('#axes line.axis');
      return { x1: Number(line.getAttribute('x1')), x2: Number(line.getAttribute('x2')), y1: Number(svg.getAttribute('viewBox').split(' ')[3]) };
    }
    function timeToX(seconds) {
      const a = axis();
      return a.x1 + (seconds / rec.timeline_seconds) * (a.x2 - a.x1);
    }
    async function loadTimeline() {
      const resp = await fetch('/api/timeline.svg?path=' + enc(path));
      if (!resp.ok) return;
      const doc = new DOMParser().parseFromString(await resp.text(), 'image/svg+xml');
      svg = document.importNode(doc.documentElement, true);
      svg.removeAttribute('width');
      svg.removeAttribute('height');
      const ns = 'http://www.w3.org/2000/svg';
      playhead = document.createElementNS(ns, 'line');
      playhead.setAttribute('id', 'playhead');
      playhead.setAttribute('y1', '30');
      playhead.setAttribute('y2', String(axis().y1 - 50));
      playhead.setAttribute('stroke', '#e67e22');
      playhead.setAttribute('stroke-width', '2');
      const x0 = timeToX(0);
      playhead.setAttribute('x1', x0);
      playhead.setAttribute('x2', x0);
      svg.appendChild(playhead);
      $('timeline').appendChild(svg);
      svg.addEventListener('click', (e) => {
        const point = svg.createSVGPoint();
        point.x = e.clientX;
        point.y = e.clientY;
        const p = point.matrixTransform(svg.getScreenCTM().inverse());
        const a = axis();
        const t = Math.min(Math.max((p.x - a.x1) / (a.x2 - a.x1), 0), 1) * rec.timeline_seconds;
        if (e.shiftKey) { $('clip-to').value = t.toFixed(1); return; }
        const key = keyAtOrBefore(t);
        document.body.dataset.clickedAt = String(t);
        if (mime) play(key);
      });
    }
    async function loadStrip() {
      if (!rec.media.codec) return;
      const resp = await fetch('/api/thumb?path=' + enc(path) + '&n=0&list=1');
      if (!resp.ok) return;
      const times = (await resp.json()).times_ms;
      times.forEach((ms, i) => {
        const fig = document.createElement('figure');
        const img = document.createElement('img');
        img.src = '/api/thumb?path=' + enc(path) + '&n=' + i;
        img.alt = 'key frame at ' + clock(ms / 1000);
        const cap = document.createElement('figcaption');
        cap.textContent = clock(ms / 1000);
        fig.appendChild(img);
        fig.appendChild(cap);
        fig.addEventListener('click', () => { if (mime) play(keyAtOrBefore(ms / 1000)); });
        $('strip').appendChild(fig);
      });
    }
    function fillTables() {
      const info = document.querySelector('#info tbody');
      for (const [key, value] of Object.entries(rec.info)) {
        const tr = document.createElement('tr');
        const th = document.createElement('th');
        th.textContent = key;
        tr.appendChild(th);
        cell(tr, typeof value === 'string' ? value : JSON.stringify(value));
        info.appendChild(tr);
      }
      const gaps = document.querySelector('#gaps tbody');
      const list = (rec.gaps && rec.gaps.gaps) || [];
      for (const g of list) {
        const tr = document.createElement('tr');
        cell(tr, clock(g.start_ms / 1000));
        cell(tr, String(g.start_ms), 'num');
        cell(tr, String(g.frames), 'num');
        cell(tr, (g.length_ms / 1000).toFixed(3) + ' s', 'num');
        gaps.appendChild(tr);
      }
      $('no-gaps').hidden = list.length !== 0;
    }
    async function exportClip() {
      const from = Number($('clip-from').value), to = Number($('clip-to').value);
      const out = $('export-result');
      out.textContent = 'Exporting\u2026';
      document.body.dataset.exported = '';
      const resp = await fetch('/export?path=' + enc(path) + '&from=' + from + '&to=' + to);
      if (!resp.ok) { out.textContent = 'Export failed: ' + await resp.text(); return; }
      const sha = resp.headers.get('X-Content-SHA256') || '';
      const manifestSha = resp.headers.get('X-Manifest-SHA256') || '';
      const disposition = resp.headers.get('Content-Disposition') || '';
      const name = (disposition.match(/filename="([^"]+)"/) || [])[1] || 'clip.mp4';
      const blob = await resp.blob();
      out.textContent = '';
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = name;
      a.id = 'export-link';
      a.textContent = name;
      out.append(a, ' (' + bytes(blob.size) + ') SHA-256: ');
      const code = document.createElement('code');
      code.id = 'export-sha';
      code.textContent = sha;
      out.appendChild(code);
      // The evidence manifest: every file's size and SHA-256, the clip's
      // range; `jqfile hash` checks it against the files.
      const m = document.createElement('a');
      m.href = '/export/manifest?sha256=' + manifestSha;
      m.download = name + '.manifest.json';
      m.id = 'manifest-link';
      m.textContent = name + '.manifest.json';
      const mcode = document.createElement('code');
      mcode.id = 'manifest-sha';
      mcode.textContent = manifestSha;
      out.append(document.createElement('br'), 'manifest: ', m, ' SHA-256: ', mcode);
      document.body.dataset.exported = name;
      a.click();
    }

    async function load() {
      const resp = await fetch('/api/recording?path=' + enc(path));
      if (!resp.ok) { $('title').textContent = path; note(await resp.text()); document.body.dataset.player = 'missing'; return; }
      rec = await resp.json();
      document.title = rec.path;
      $('title').textContent = rec.path;
      $('state').textContent = rec.state;
      $('state').className = 'state state-' + rec.state;
      $('clip-to').value = Math.min(rec.timeline_seconds, 10).toFixed(1);
      fillTables();
      await loadTimeline();
      const m = rec.media;
      const can = (type) => !!(type && window.MediaSource && MediaSource.isTypeSupported(type));
      if (!m.codec) {
        document.body.dataset.player = 'unplayable';
        note('This recording cannot be played: its video is not H.264 or H.265. Its timeline, info and gaps are below.');
        $('export').disabled = true;
      } else if (can(m.mime)) {
        mime = m.mime;
        document.body.dataset.player = 'direct';
        play(keyAtOrBefore(0));
      } else if (m.codec === 'h265' && can(m.transcode_mime)) {
        mime = m.transcode_mime;
        transcode = true;
        document.body.dataset.player = 'transcoded';
        note('This browser cannot decode H.265 (MediaSource.isTypeSupported says no): the server transcodes it to H.264 for playing. Export keeps the original H.265.');
        play(keyAtOrBefore(0));
      } else {
        document.body.dataset.player = 'unplayable';
        note('This browser cannot play ' + m.codec.toUpperCase() + ' (MediaSource.isTypeSupported says no) and the server cannot transcode it. The key frames and the export below still work.');
      }
      loadStrip();
    }
    $('set-from').addEventListener('click', () => { $('clip-from').value = video.currentTime.toFixed(1); });
    $('set-to').addEventListener('click', () => { $('clip-to').value = video.currentTime.toFixed(1); });
    $('export').addEventListener('click', exportClip);
    load();
  }

  if (document.body.dataset.page === 'library') libraryPage(); else recordingPage();
})();
)JS";

}  // namespace jqfile::serve
