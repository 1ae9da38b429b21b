// The login form: POST /api/login, then the values page.
'use strict';
document.getElementById('login').addEventListener('submit', async (e) => {
  e.preventDefault();
  const msg = document.getElementById('message');
  msg.textContent = '';
  const r = await fetch('/api/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ user: document.getElementById('user').value, password: document.getElementById('password').value }),
  });
  if (r.ok) { location.href = '/'; return; }
  const j = await r.json().catch(() => ({}));
  msg.textContent = j.error || ('HTTP ' + r.status);
  msg.className = 'failed';
});
