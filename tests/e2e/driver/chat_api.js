// A loopback stand-in for an OpenAI-compatible chat-completions service, for a catalogue
// provider's base URL: every POST is recorded (its path, its Authorization header and its
// JSON body) and answered with the current answer, by default a reply whose first choice
// says `content`.
//
//   const chat = await startChatApi();
//   chat.setAnswer({ content: '改写后' });          // or { delayMs: 10000 } for a silent one
//   ... provider base_url = chat.baseUrl ... chat.requests ... await chat.stop();
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

export function chatReply(content) {
  return JSON.stringify({
    id: 'chatcmpl-e2e',
    object: 'chat.completion',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
  });
}

export async function startChatApi() {
  let answer = { status: 200, content: 'ok', delayMs: 0 };
  const requests = [];
  const timers = new Set();

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try {
        body = JSON.parse(text);
      } catch {
        body = text;
      }
      requests.push({ method: req.method, path: req.url, authorization: req.headers.authorization, body });
      const a = answer;
      const timer = setTimeout(() => {
        timers.delete(timer);
        res.writeHead(a.status ?? 200, { 'Content-Type': 'application/json' });
        res.end(a.body ?? chatReply(a.content ?? 'ok'));
      }, a.delayMs ?? 0);
      timers.add(timer);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();

  return {
    port,
    baseUrl: `http://127.0.0.1:${port}/v1`,
    requests,
    // { status, content } or { status, body }, answered after `delayMs`.
    setAnswer(next) {
      answer = { status: 200, delayMs: 0, ...next };
    },
    async stop() {
      for (const t of timers) clearTimeout(t);
      timers.clear();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

// The catalogue with one provider "gen" (model "m1", API name "gpt-x") on the stand-in at
// `baseUrl`; the program reads it at every use.
export function writeProviders(dataDir, baseUrl, key) {
  const model = {
    id: 'm1', display_name: 'M1', api_model_name: 'gpt-x', is_enabled: true, max_tokens: null,
    default_temperature: null, supports_vision: false, sort_order: 0,
  };
  const provider = {
    id: 'gen', display_name: '通用', base_url: baseUrl, api_key_base64: Buffer.from(key).toString('base64'),
    is_enabled: true, models: [model], created_at: 1,
  };
  fs.writeFileSync(path.join(dataDir, 'ai_providers.json'), JSON.stringify({ providers: [provider], version: 1 }, null, 2));
}
