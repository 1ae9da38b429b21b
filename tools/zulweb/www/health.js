// The health page: GET /api/health once a second.
'use strict';

function row(body, name, value, bad) {
  const tr = document.createElement('tr');
  const th = document.createElement('th');
  const td = document.createElement('td');
  th.textContent = name;
  td.textContent = value;
  if (bad) tr.className = 'failed';
  tr.append(th, td);
  body.appendChild(tr);
}

// zul's counters of the last look, to show rates.
let lastCounters = null;

function zulRates(port, h) {
  const c = h.zul.counters;
  if (!c) return;
  const now = performance.now();
  // The stats file changes about once a second: rates come from two of its versions.
  if (!lastCounters || c.cycles < lastCounters.c.cycles) lastCounters = { t: now, c, shown: null };
  if (c.cycles !== lastCounters.c.cycles) {
    const seconds = (now - lastCounters.t) / 1000;
    const rate = k => ((c[k] - lastCounters.c[k]) / seconds).toFixed(1);
    lastCounters = { t: now, c, shown: {
      passes: 'real-time ' + rate('rtPasses') + ', fast ' + rate('fastPasses') + ', organisation ' + rate('orgPasses') + ' /s',
      device: rate('deviceDone') + ' done, ' + rate('deviceTimeouts') + ' time-outs, ' + rate('deviceFailures') + ' failures /s',
    } };
  }
  const shown = lastCounters.shown;
  if (shown) {
    row(port, 'passes', shown.passes);
    row(port, 'device commands', shown.device, shown.device.indexOf(' 0.0 time-outs') < 0 || shown.device.indexOf(' 0.0 failures') < 0);
  }
  row(port, 'device totals', c.deviceDone + ' done, ' + c.deviceTimeouts + ' time-outs, ' + c.deviceFailures + ' failures');
  row(port, 'queues', c.rtQueue + ' requests waiting, ' + c.fastList + ' registers logged on');
}

function show(h) {
  const port = document.querySelector('#port tbody');
  port.replaceChildren();
  row(port, 'zul', h.zul.up ? 'running' : 'not reading its FIFO', !h.zul.up);
  row(port, 'time-out flag', h.flags.timeout ? 'SET' : 'clear', h.flags.timeout);
  row(port, 'com-error flag', h.flags.comerror ? 'SET' : 'clear', h.flags.comerror);
  row(port, 'queued writes', h.zul.queuedRequestFiles + ' request files');
  zulRates(port, h);
  row(port, 'registers', h.registers.nodes + ' (read ' + h.registers.ok + ', failed ' + h.registers.failed + ', not yet read ' + h.registers.unread + ')', h.registers.failed > 0);
  if (h.watchdog) row(port, 'watchdog', h.watchdog.value + (h.watchdog.advancing ? ' (advancing)' : ' (STOPPED)'), !h.watchdog.advancing);
  row(port, 'reads by zulweb', h.web.roundsPerSecond.toFixed(1) + ' /s, ' + h.web.updatesPerSecond.toFixed(1) + ' changes/s');
  row(port, 'event streams', String(h.web.streams));
  row(port, 'writes', h.web.writesDone + ' done, ' + h.web.writesFailed + ' failed');
  const st = document.querySelector('#stations tbody');
  st.replaceChildren();
  for (const s of h.stations) {
    const tr = document.createElement('tr');
    for (const v of [s.station, s.timeouts, s.failures]) {
      const td = document.createElement('td');
      td.textContent = v;
      tr.appendChild(td);
    }
    if (s.timeouts || s.failures) tr.className = 'failed';
    st.appendChild(tr);
  }
  const d = document.getElementById('driver');
  d.textContent = h.driver.state + ': ' + h.driver.detail;
  d.className = h.driver.state === 'refused' ? 'failed' : '';
  document.getElementById('counters').textContent =
    Object.entries(h.driverCounters).map(([k, v]) => k + ': ' + v).join('\n') || 'no driver counters';
  document.getElementById('log').textContent =
    h.log.file ? (h.log.readable ? h.log.lines.join('\n') : h.log.file + ' is not readable') : 'no log file configured';
}

(async () => {
  if (!(await zulwebSession())) return;
  const tick = async () => {
    try {
      const r = await fetch('/api/health');
      if (r.ok) show(await r.json());
    } catch (e) { /* shown as stale numbers until the next tick */ }
  };
  await tick();
  setInterval(tick, 1000);
})();
