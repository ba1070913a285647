// What an update needs at test time: a certificate for 127.0.0.1, a minisign key pair,
// signed packages in the bundle layout and a loopback HTTPS update server.
//
//   const keys = makeMinisignKeys(dir);
//   const server = await startUpdateServer(dir);
//   server.publish({ version: '1.4.10', notes, package: bytes, signature: keys.sign(file) });
//   startQuorin({ env: server.env(keys) });  ... server.requests ... await server.stop();
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

const run = (cmd, args, options = {}) =>
  execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });

// A self-signed certificate for 127.0.0.1, valid for a day.
export function makeCertificate(dir) {
  const cert = path.join(dir, 'update-cert.pem');
  const key = path.join(dir, 'update-key.pem');
  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-addext', 'basicConstraints=critical,CA:TRUE']);
  return { cert, key };
}

// A key pair without a password; `sign(file)` answers the Base64 of the signature file,
// whose trusted comment names no file; `sign(file, { comment: null })` keeps minisign's
// default comment, which names the file, as a release is signed.
export function makeMinisignKeys(dir) {
  const pub = path.join(dir, 'update.pub');
  const sec = path.join(dir, 'update.sec');
  run('minisign', ['-G', '-W', '-f', '-p', pub, '-s', sec]);
  return {
    publicKey: fs.readFileSync(pub).toString('base64'),
    sign(file, { comment = 'quorin e2e package' } = {}) {
      const signature = `${file}.minisig`;
      const trusted = comment === null ? [] : ['-t', comment];
      run('minisign', ['-S', '-s', sec, '-m', file, '-x', signature, ...trusted]);
      return fs.readFileSync(signature).toString('base64');
    },
  };
}

// An AppImage as scripts/package leaves it, `dir`/`name`: the image (`program`), then the
// version record as its last line.
export function makeAppImagePackage(dir, name, program, version) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, `${program}\nquorin-appimage-version:${version}\n`, { mode: 0o755 });
  return file;
}

// A .tar.gz in the bundle layout: `top`/bin/quorin (mode 0755, `program`) and the marker,
// which records `version` as scripts/package does.
export function makeBundlePackage(dir, top, program, version) {
  const stage = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-package-'));
  try {
    fs.mkdirSync(path.join(stage, top, 'bin'), { recursive: true });
    fs.writeFileSync(path.join(stage, top, 'bin', 'quorin'), program, { mode: 0o755 });
    fs.writeFileSync(path.join(stage, top, '.quorin-bundle'), `${version}\n`);
    const file = path.join(dir, `${top}.tar.gz`);
    run('tar', ['-C', stage, '--owner=0', '--group=0', '--numeric-owner', '-czf', file, top]);
    return file;
  } finally {
    fs.rmSync(stage, { recursive: true, force: true });
  }
}

export async function startUpdateServer(dir, { pauseMs = 1500 } = {}) {
  const { cert, key } = makeCertificate(dir);
  const requests = [];
  let manifest = null;
  let pkg = null;
  let stall = false;
  const timers = new Set();
  const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
    requests.push(req.url);
    if (req.url === '/update.json' && manifest) {
      res.writeHead(200, { 'Content-Type': 'application/json', Connection: 'close' });
      res.end(JSON.stringify(manifest));
      return;
    }
    if (req.url === '/package.tar.gz' && pkg) {
      const half = Math.floor(pkg.length / 2);
      res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': pkg.length, Connection: 'close' });
      res.write(pkg.subarray(0, half));
      // A stalled transfer sends nothing more until the server stops.
      if (stall) return;
      const timer = setTimeout(() => {
        timers.delete(timer);
        res.end(pkg.subarray(half));
      }, pauseMs);
      timers.add(timer);
      return;
    }
    res.writeHead(404, { Connection: 'close' }).end();
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const root = `https://127.0.0.1:${server.address().port}`;
  return {
    root,
    requests,
    caFile: cert,
    // The manifest offers `version` with `notes`, naming the package and its signature;
    // with `stalled` the package stops halfway for good.
    publish({ version, notes, package: bytes, signature, platform, stalled = false }) {
      pkg = Buffer.from(bytes);
      stall = stalled;
      manifest = {
        version,
        notes,
        pub_date: '2026-03-01T08:00:00Z',
        platforms: { [platform]: { url: `${root}/package.tar.gz`, signature } },
      };
    },
    // The program's environment for this server and key.
    env(keys) {
      return { QUOR_UPDATE_URL: `${root}/update.json`, QUOR_UPDATE_PUBKEY: keys.publicKey, QUOR_UPDATE_CA_FILE: cert };
    },
    async stop() {
      for (const timer of timers) clearTimeout(timer);
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
