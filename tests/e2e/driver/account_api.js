// A loopback stand-in for the vendor's web API, for pointing the real program's
// QUOR_API_BASE_URL at: each path gets a list of answers (the n-th request gets the n-th,
// the last repeats; unknown paths get 404), and every request is recorded.
//
//   const api = await startAccountApi();
//   api.setAnswer('/api/v1/users/info', { body: envelope({ id: 'u1', email: 'a@b.co' }) });
//   startQuorin({ env: { QUOR_API_BASE_URL: api.baseUrl } });
//   ... api.requests ... await api.stop();
// `startAccountApi({ port })` listens on a given port: a stand-in started again after a
// stop serves the program that still has the old address.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

// The answer body {code, message[, data]}.
export function envelope(data, code = 0, message = 'ok') {
  return JSON.stringify(data === undefined ? { code, message } : { code, message, data });
}

export async function startAccountApi({ port: wantedPort = 0 } = {}) {
  const answers = new Map(); // path -> [{ status, body, headers, delayMs }]
  const served = new Map();
  const requests = [];
  const timers = new Set();

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const path = req.url.split('?')[0];
      requests.push({
        method: req.method,
        path,
        authorization: req.headers.authorization,
        body: Buffer.concat(chunks).toString('utf8'),
      });
      const list = answers.get(path) || [];
      const n = served.get(path) || 0;
      served.set(path, n + 1);
      const a = list.length ? list[Math.min(n, list.length - 1)] : { status: 404 };
      const reply = () => {
        timers.delete(timer);
        res.writeHead(a.status ?? 200, { 'Content-Type': 'application/json', Connection: 'close', ...a.headers });
        res.end(a.body ?? '');
      };
      const timer = setTimeout(reply, a.delayMs ?? 0);
      timers.add(timer);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(wantedPort, '127.0.0.1', resolve);
  });
  const { port } = server.address();

  return {
    port,
    root: `http://127.0.0.1:${port}`,
    baseUrl: `http://127.0.0.1:${port}/api/v1`,
    requests,
    setAnswers(path, list) {
      answers.set(path, list);
      served.delete(path);
    },
    setAnswer(path, answer) {
      this.setAnswers(path, [answer]);
    },
    // Stops listening and drops open connections; the port then refuses connections.
    async stop() {
      for (const t of timers) clearTimeout(t);
      timers.clear();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

// A plain user_token.json in `dataDir` whose token expires in 2100: a signed-in user for the
// commands that need one when an account service is configured.
export function writeToken(dataDir) {
  const payload = Buffer.from(JSON.stringify({ exp: 4102444800 })).toString('base64url');
  fs.writeFileSync(path.join(dataDir, 'user_token.json'),
    JSON.stringify({ token: `eyJhbGciOiJIUzI1NiJ9.${payload}.c2ln`, token_type: 'Bearer' }));
}
