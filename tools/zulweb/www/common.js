// Shared by the pages: the session (role, CSRF token) and the header.
'use strict';
const zulweb = { session: null, chart: null };

async function zulwebSession() {
  const r = await fetch('/api/session', { credentials: 'same-origin' });
  const s = await r.json();
  if (s.loginRequired && !s.user) { location.href = '/login.html'; return null; }
  zulweb.session = s;
  const who = document.getElementById('who');
  if (who) who.textContent = s.user + ' (' + s.role + ')';
  const out = document.getElementById('logout');
  if (out && s.loginRequired) {
    out.hidden = false;
    out.addEventListener('click', async () => {
      await fetch('/api/logout', { method: 'POST', headers: { 'X-CSRF-Token': s.csrf } });
      location.href = '/login.html';
    });
  }
  return s;
}

function zulwebAge(ms) {
  if (ms < 0) ms = 0;
  if (ms < 10000) return (ms / 1000).toFixed(1) + ' s';
  if (ms < 3600000) return Math.round(ms / 1000) + ' s';
  return Math.round(ms / 3600000) + ' h';
}
