// SPDX-License-Identifier: MIT
// The page. Every text from a server reaches the document through
// textContent or an attribute set by the DOM, never as markup, and the
// script is a file of its own so that the page's policy allows no inline
// script at all.
#include "webPage.h"

// Three raw string literals make up the console page: markup with empty tables and lists, a style
// sheet, and the script that fills them. The script finds its targets by element id, so an id
// changed in the markup must change in the script too. The data-key of a header must name a field
// of a service row, because sorting reads rows by it. On loading, the script fetches the services
// first, then the board, then patterns and clauses, since the later requests need the session that
// the first one may pick. The live stream runs beside this over its own connection.
const char *const kWebIndexHtml = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>zelweb</title>
<link rel="stylesheet" href="/style.css">
<script src="/app.js" defer></script>
</head>
<body>
<header><h1>zelweb</h1><span id="nameserver" class="muted">name server: …</span><span id="ns-figures" class="muted"></span><span id="updated" class="muted"></span></header>
<main>
<section id="services-section">
  <h2>Services <span id="service-count" class="count"></span></h2>
  <input id="service-search" type="search" placeholder="search services" autocomplete="off">
  <table id="services">
    <thead><tr>
      <th data-key="session">session</th><th data-key="tool">tool</th><th data-key="service">service</th>
      <th data-key="version">version</th><th data-key="host">host</th><th data-key="port">port</th>
      <th data-key="upSeconds">up</th>
    </tr></thead>
    <tbody></tbody>
  </table>
  <p id="services-error" class="error"></p>
</section>
<section id="board-section">
  <h2>Board <select id="session"></select></h2>
  <div id="board-figures" class="figures"></div>
  <div id="chart-box"><h3>calls per second</h3><svg id="chart" width="480" height="100" viewBox="0 0 480 100" role="img" aria-label="calls per second"></svg></div>
  <p id="board-error" class="error"></p>
  <h3>Patterns <span id="pattern-total" class="count"></span></h3>
  <form id="pattern-form"><input id="pattern-query" placeholder="query, such as (job ?n) — empty: all" autocomplete="off">
    <button type="submit">filter</button>
    <button type="button" id="prev">‹</button><span id="page" class="muted"></span><button type="button" id="next">›</button></form>
  <ol id="patterns" class="mono"></ol>
  <p id="patterns-error" class="error"></p>
  <h3>Clauses <span id="clause-total" class="count"></span></h3>
  <table id="clauses"><thead><tr><th>id</th><th>client</th><th>query</th></tr></thead><tbody></tbody></table>
  <h3>Live stream</h3>
  <form id="stream-form"><input id="stream-query" placeholder="query, such as (job ?n)" autocomplete="off">
    <button type="submit">watch</button><span id="stream-state" class="muted"></span></form>
  <ol id="stream" class="mono"></ol>
</section>
</main>
</body>
</html>
)HTML";

// The script sets several of these classes by name: sorted on the header of the sort column, and
// figure, muted, mono and error-free plain cells on what it builds, so a renamed class must change
// there as well. minmax(0, 1fr) lets a grid column become narrower than its content; with plain
// 1fr a long unbroken pattern could widen its column, and overflow-wrap would have no reason to
// break it. The max-height with overflow on ol keeps long pattern and stream lists scrolling
// inside their section.
const char *const kWebStyleCss = R"CSS(
body { font-family: system-ui, sans-serif; margin: 0; color: #222; background: #fafafa; }
header { display: flex; gap: 1em; align-items: baseline; padding: .5em 1em; background: #234; color: #fff; }
header h1 { font-size: 1.2em; margin: 0; }
header .muted { color: #bcd; }
main { display: grid; grid-template-columns: minmax(0, 1fr) minmax(0, 1fr); gap: 1em; padding: 1em; }
section { background: #fff; border: 1px solid #ddd; border-radius: 4px; padding: .5em 1em; }
h2 { font-size: 1.1em; } h3 { font-size: 1em; margin-bottom: .3em; }
table { border-collapse: collapse; width: 100%; font-size: .9em; }
th, td { text-align: left; padding: .2em .4em; border-bottom: 1px solid #eee; overflow-wrap: anywhere; }
th[data-key] { cursor: pointer; } th.sorted::after { content: " ▾"; }
.mono, td.mono { font-family: ui-monospace, monospace; font-size: .85em; overflow-wrap: anywhere; }
.muted { color: #777; font-size: .85em; } .count { color: #777; font-weight: normal; }
.error { color: #a00; } .figures { display: flex; flex-wrap: wrap; gap: .5em; }
.figure { border: 1px solid #eee; padding: .2em .5em; border-radius: 3px; }
.figure b { display: block; font-size: 1.2em; }
#chart { background: #f4f7fa; border: 1px solid #eee; }
ol { padding-left: 2em; max-height: 20em; overflow: auto; }
input { width: 20em; }
)CSS";

// The state starts from the address's hash: session, query, stream and matches. Each load function
// catches its own errors, so a failing board does not stop the rest of the chain, which runs again
// every 3000 ms. since() changes unit at two of the next one: 119 gives "119 s", 120 gives "2
// min", 7200 gives "2 h". drawChart keeps max at 1 or more, so an idle board divides by no zero; a
// rate equal to max lands at y = 12, a rate of 0 at y = 96. watch() closes the old source before
// opening another and keeps 200 matches, newest first.
const char *const kWebAppJs = R"JS('use strict';
// Everything shown comes from other people's processes: it goes in as text.
const $ = (id) => document.getElementById(id);
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}
function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }
async function getJson(path) {
  const r = await fetch(path, { headers: { 'Accept': 'application/json' } });
  const body = await r.json();
  if (!r.ok) throw new Error(body.error || r.statusText);
  return body;
}
function since(seconds) {
  if (seconds === undefined || seconds < 0) return '?';
  if (seconds < 120) return seconds + ' s';
  if (seconds < 7200) return Math.floor(seconds / 60) + ' min';
  if (seconds < 172800) return Math.floor(seconds / 3600) + ' h';
  return Math.floor(seconds / 86400) + ' d';
}

const hash = new URLSearchParams(location.hash.slice(1));
const state = { services: [], sortKey: 'session', sortUp: true, session: hash.get('session') || '',
                offset: 0, limit: 50, query: hash.get('query') || '', source: null,
                stopAfter: Number(hash.get('matches')) || 0 };

function renderServices() {
  const words = $('service-search').value.toLowerCase().split(/\s+/).filter(Boolean);
  const rows = state.services.filter((s) => {
    const all = [s.session, s.tool, s.service, s.version, s.host, String(s.port)].join(' ').toLowerCase();
    return words.every((w) => all.includes(w));
  });
  const k = state.sortKey;
  rows.sort((a, b) => (a[k] < b[k] ? -1 : a[k] > b[k] ? 1 : 0) * (state.sortUp ? 1 : -1));
  const body = $('services').tBodies[0];
  clear(body);
  for (const s of rows) {
    const tr = el('tr');
    tr.className = 'service';
    for (const v of [s.session, s.tool, s.service, s.version, s.host, s.port, since(s.upSeconds)]) tr.appendChild(el('td', v));
    body.appendChild(tr);
  }
  $('service-count').textContent = '(' + rows.length + ' of ' + state.services.length + ')';
  for (const th of $('services').tHead.rows[0].cells) th.classList.toggle('sorted', th.dataset.key === k);
}

async function loadServices() {
  try {
    const r = await getJson('/api/services');
    state.services = r.services;
    $('nameserver').textContent = 'name server: ' + r.nameServer + (r.up ? '' : ' (not answering)');
    $('services-error').textContent = r.up ? '' : r.error;
    renderServices();
    const boards = [...new Set(r.services.filter((s) => s.service === 'BB').map((s) => s.session))].sort();
    const sel = $('session');
    const had = [...sel.options].map((o) => o.value).join('\n');
    if (had !== boards.join('\n')) {
      clear(sel);
      for (const b of boards) { const o = el('option', b); o.value = b; sel.appendChild(o); }
    }
    if (!state.session && boards.length) state.session = boards[0];
    sel.value = state.session;
    $('updated').textContent = 'updated ' + new Date().toLocaleTimeString();
    const ns = (await getJson('/api/nameserver')).stats;
    $('ns-figures').textContent = ns ? ns.records + ' records, ' + ns.interests + ' interests, ' +
      ns.requests_total + ' requests, ' + ns.probes_pending + ' probes pending, up ' + since(ns.uptime_seconds) : '';
  } catch (e) {
    $('services-error').textContent = String(e.message || e);
  }
}

function figure(label, value) {
  const d = el('div', undefined, 'figure');
  d.appendChild(el('b', value));
  d.appendChild(el('span', label, 'muted'));
  return d;
}

async function loadBoard() {
  if (!state.session) return;
  const q = 'session=' + encodeURIComponent(state.session);
  try {
    const st = await getJson('/api/board?' + q);
    const box = $('board-figures');
    clear(box);
    const p = st.patterns || {};
    const count = (k) => (p[k] ? p[k][0] : 0);
    const bytes = ['put', 'pput', 'dput', 'queued'].reduce((n, k) => n + (p[k] ? p[k][1] : 0), 0);
    const stored = box.appendChild(figure('patterns', count('put') + count('pput')));
    stored.id = 'pattern-count';
    box.appendChild(figure('delayed', count('dput')));
    box.appendChild(figure('pattern bytes', bytes));
    box.appendChild(figure('clauses', st.clauses));
    box.appendChild(figure('clients', st.clients ? st.clients.connected : '?'));
    box.appendChild(figure('buffered', st.buffered ? st.buffered.in + st.buffered.out : '?'));
    box.appendChild(figure('up', since(st.uptime)));
    $('board-error').textContent = '';
    drawChart(await getJson('/api/history?' + q));
  } catch (e) {
    $('board-error').textContent = String(e.message || e);
  }
}

function drawChart(points) {
  const svg = $('chart');
  clear(svg);
  const ns = 'http://www.w3.org/2000/svg';
  const max = Math.max(1, ...points.map((p) => p[1]));
  const w = 480, h = 100;
  if (points.length > 1) {
    const t0 = points[0][0], t1 = points[points.length - 1][0];
    const xs = (t) => ((t - t0) / Math.max(1, t1 - t0)) * (w - 4) + 2;
    const line = document.createElementNS(ns, 'polyline');
    line.setAttribute('points', points.map((p) => xs(p[0]).toFixed(1) + ',' + (h - 4 - (p[1] / max) * (h - 16)).toFixed(1)).join(' '));
    line.setAttribute('fill', 'none');
    line.setAttribute('stroke', '#36c');
    line.setAttribute('stroke-width', '2');
    svg.appendChild(line);
  }
  const label = document.createElementNS(ns, 'text');
  label.setAttribute('x', '4');
  label.setAttribute('y', '12');
  label.setAttribute('font-size', '10');
  label.textContent = 'max ' + max.toFixed(1) + '/s' + (points.length > 1 ? '' : ' (sampling…)');
  svg.appendChild(label);
}

async function loadPatterns() {
  if (!state.session) return;
  const q = 'session=' + encodeURIComponent(state.session) + '&query=' + encodeURIComponent(state.query) +
            '&offset=' + state.offset + '&limit=' + state.limit;
  try {
    const r = await getJson('/api/patterns?' + q);
    const list = $('patterns');
    clear(list);
    list.start = state.offset + 1;
    for (const t of r.items) list.appendChild(el('li', t, 'pattern'));
    $('pattern-total').textContent = '(' + r.total + ')';
    const last = Math.min(r.total, state.offset + state.limit);
    $('page').textContent = r.total ? ' ' + (state.offset + 1) + '–' + last + ' ' : ' none ';
    $('patterns-error').textContent = '';
    const c = await getJson('/api/clauses?session=' + encodeURIComponent(state.session) + '&offset=0&limit=200');
    const body = $('clauses').tBodies[0];
    clear(body);
    for (const x of c.items) {
      const tr = el('tr');
      tr.appendChild(el('td', x.id));
      tr.appendChild(el('td', x.client));
      tr.appendChild(el('td', x.query, 'mono'));
      body.appendChild(tr);
    }
    $('clause-total').textContent = '(' + c.total + ')';
  } catch (e) {
    $('patterns-error').textContent = String(e.message || e);
  }
}

function watch(query) {
  if (state.source) state.source.close();
  state.source = null;
  clear($('stream'));
  if (!query || !state.session) return;
  const src = new EventSource('/api/stream?session=' + encodeURIComponent(state.session) + '&query=' + encodeURIComponent(query));
  state.source = src;
  $('stream-state').textContent = ' connecting…';
  src.addEventListener('ready', () => { $('stream-state').textContent = ' watching'; document.body.dataset.stream = 'ready'; });
  src.addEventListener('match', (ev) => {
    const li = el('li', ev.data, 'match');
    $('stream').prepend(li);
    while ($('stream').children.length > 200) $('stream').lastChild.remove();
    // #matches=N: a snapshot (a headless browser, a saved page) stops after N.
    state.seen = (state.seen || 0) + 1;
    if (state.stopAfter && state.seen >= state.stopAfter) { src.close(); $('stream-state').textContent = ' stopped after ' + state.seen; }
  });
  src.addEventListener('failed', (ev) => { $('stream-state').textContent = ' ' + ev.data; src.close(); });
  src.onerror = () => { $('stream-state').textContent = ' reconnecting…'; };
}

function refresh() { loadServices().then(loadBoard).then(loadPatterns); }

document.addEventListener('DOMContentLoaded', () => {
  $('pattern-query').value = state.query;
  for (const th of $('services').tHead.rows[0].cells)
    th.addEventListener('click', () => {
      if (state.sortKey === th.dataset.key) state.sortUp = !state.sortUp;
      else { state.sortKey = th.dataset.key; state.sortUp = true; }
      renderServices();
    });
  $('service-search').addEventListener('input', renderServices);
  $('session').addEventListener('change', () => { state.session = $('session').value; state.offset = 0; loadBoard(); loadPatterns(); watch($('stream-query').value); });
  $('pattern-form').addEventListener('submit', (ev) => { ev.preventDefault(); state.query = $('pattern-query').value; state.offset = 0; loadPatterns(); });
  $('prev').addEventListener('click', () => { state.offset = Math.max(0, state.offset - state.limit); loadPatterns(); });
  $('next').addEventListener('click', () => { state.offset += state.limit; loadPatterns(); });
  $('stream-form').addEventListener('submit', (ev) => { ev.preventDefault(); watch($('stream-query').value); });
  const streamQuery = hash.get('stream');
  loadServices().then(loadBoard).then(loadPatterns).then(() => {
    document.body.dataset.loaded = 'yes';
    if (streamQuery) { $('stream-query').value = streamQuery; watch(streamQuery); }
  });
  setInterval(refresh, 3000);
});
)JS";
