// The values page: a live table fed by the event stream, writes, the trend chart.
'use strict';

const rows = new Map();        // tag name -> { tr, tag, cells }
let clockOffset = 0;           // server clock minus ours, ms
let trendName = null, trendPoints = [];

function statusClass(t) {
  if (t.stale) return 'stale';
  if (t.status === 2 || t.status >= 3) return 'failed';
  if (t.status === 0) return 'unread';
  return 'ok';
}

function valueText(v) {
  if (v === null || v === undefined) return '';
  return Array.isArray(v) ? v.join(', ') : String(v);
}

function makeRow(t) {
  const tr = document.createElement('tr');
  tr.dataset.name = t.name;
  const cells = {};
  for (const k of ['name', 'register', 'value', 'status', 'age', 'write']) {
    const td = document.createElement('td');
    td.className = k;
    tr.appendChild(td);
    cells[k] = td;
  }
  const link = document.createElement('a');
  link.href = '#';
  link.textContent = t.name;
  link.title = 'show the trend';
  link.addEventListener('click', (e) => { e.preventDefault(); openTrend(t.name); });
  cells.name.appendChild(link);
  cells.register.textContent = t.register;
  if (t.writable && zulweb.session && zulweb.session.role === 'operator') {
    const input = document.createElement('input');
    input.className = 'write-value';
    input.size = 8;
    const button = document.createElement('button');
    button.textContent = 'Write';
    button.className = 'write-button';
    const result = document.createElement('span');
    result.className = 'result';
    button.addEventListener('click', () => writeTag(t.name, input.value, result, button));
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') button.click(); });
    cells.write.append(input, button, result);
  }
  const row = { tr, tag: t, cells };
  rows.set(t.name, row);
  return row;
}

function showRow(row, t) {
  t = row.tag = Object.assign({}, row.tag, t);   // a change names only what changes
  row.cells.value.textContent = valueText(t.value);
  row.cells.status.textContent = t.stale ? t.statusText + ' (stale)' : t.statusText;
  row.tr.className = statusClass(t);
  showAge(row);
}

function showAge(row) {
  const ts = row.tag.ts;
  row.cells.age.textContent = ts ? zulwebAge(Date.now() + clockOffset - ts) : '';
}

function applyFilter() {
  const f = document.getElementById('filter').value.trim().toLowerCase();
  for (const row of rows.values()) {
    const hit = !f || row.tag.name.toLowerCase().includes(f) || row.tag.register.toLowerCase().includes(f);
    row.tr.hidden = !hit;
  }
}

function onTags(msg) {
  clockOffset = msg.now - Date.now();
  const body = document.querySelector('#values tbody');
  if (msg.snapshot) {
    rows.clear();
    body.replaceChildren();
    for (const t of msg.tags) body.appendChild(makeRow(t).tr);
  }
  for (const t of msg.tags) {
    let row = rows.get(t.name);
    if (!row) { resync(); return; }   // tags the page has not seen whole: the full list again
    showRow(row, t);
    if (t.name === trendName && !msg.snapshot && typeof t.value === 'number' && !t.stale) addTrendPoint(t.ts, t.value);
    else if (t.name === trendName && !msg.snapshot && Array.isArray(t.value) && typeof t.value[0] === 'number') addTrendPoint(t.ts, t.value[0]);
  }
  applyFilter();
}

let resyncing = false;
async function resync() {
  if (resyncing) return;
  resyncing = true;
  try {
    const r = await fetch('/api/tags');
    if (r.ok) onTags({ snapshot: true, now: Date.now() + clockOffset, tags: await r.json() });
  } finally {
    resyncing = false;
  }
}

function parseInput(text) {
  const s = text.trim();
  if (/^"?0[xX][0-9a-fA-F]+"?$/.test(s)) return s.replace(/"/g, '');
  try { return JSON.parse(s.startsWith('[') ? s : (s.includes(',') ? '[' + s + ']' : s)); } catch (e) { return s; }
}

async function writeTag(name, text, result, button) {
  result.textContent = 'writing';
  result.className = 'result busy';
  button.disabled = true;
  try {
    const r = await fetch('/api/tags/' + encodeURIComponent(name).replace(/%2F/g, '/'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': zulweb.session.csrf },
      body: JSON.stringify({ value: parseInput(text) }),
    });
    const j = await r.json();
    result.textContent = j.text || j.error || ('HTTP ' + r.status);
    result.className = 'result ' + (r.ok && j.result === 1 ? 'done' : 'bad');
  } catch (e) {
    result.textContent = 'no answer: ' + e;
    result.className = 'result bad';
  }
  button.disabled = false;
}

// ---- trend ------------------------------------------------------------------------------
function trendData() {
  const now = Date.now() + clockOffset;
  return trendPoints.map((p) => ({ x: (p[0] - now) / 1000, y: p[1] }));
}

function addTrendPoint(ts, v) {
  trendPoints.push([ts, v]);
  if (trendPoints.length > 5000) trendPoints.shift();
}

async function openTrend(name) {
  trendName = name;
  document.getElementById('trend').hidden = false;
  document.getElementById('trend-name').textContent = name;
  const r = await fetch('/api/trend/' + encodeURIComponent(name).replace(/%2F/g, '/'));
  if (!r.ok) return;
  const j = await r.json();
  clockOffset = j.now - Date.now();
  trendPoints = j.points;
  if (!zulweb.chart) {
    zulweb.chart = new Chart(document.getElementById('trend-chart'), {
      type: 'line',
      data: { datasets: [{ label: name, data: trendData(), stepped: true, pointRadius: 2, borderColor: '#1f6feb', borderWidth: 1.5 }] },
      options: {
        animation: false, maintainAspectRatio: false, parsing: false,
        scales: { x: { type: 'linear', max: 0, title: { display: true, text: 'seconds ago' } } },
        plugins: { legend: { display: false } },
      },
    });
  } else {
    zulweb.chart.data.datasets[0].label = name;
  }
  redrawTrend();
}

function redrawTrend() {
  if (!zulweb.chart || !trendName) return;
  const data = trendData();
  // The line goes on to now at the last value.
  if (data.length) data.push({ x: 0, y: data[data.length - 1].y });
  zulweb.chart.data.datasets[0].data = data;
  zulweb.chart.options.scales.x.min = data.length ? Math.min(-10, data[0].x) : -60;
  zulweb.chart.update('none');
}

// ---- start --------------------------------------------------------------------------------
function connect() {
  const link = document.getElementById('link');
  const es = new EventSource('/api/events');
  es.onopen = () => { link.textContent = 'live'; link.className = 'link live'; };
  es.onerror = () => { link.textContent = 'reconnecting'; link.className = 'link down'; };
  es.onmessage = (e) => onTags(JSON.parse(e.data));
}

(async () => {
  if (!(await zulwebSession())) return;
  document.getElementById('filter').addEventListener('input', applyFilter);
  document.getElementById('trend-close').addEventListener('click', () => {
    trendName = null;
    document.getElementById('trend').hidden = true;
  });
  connect();
  setInterval(() => { for (const row of rows.values()) showAge(row); redrawTrend(); }, 1000);
})();
