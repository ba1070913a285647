// A client of the program's MCP server (the official MCP TypeScript SDK over its streamable
// HTTP transport) and the three tools' calls.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { until } from './index.js';

export const ENDPOINT = 'http://127.0.0.1:36058/message';

export async function connect() {
  const client = new Client({ name: 'quorin-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(ENDPOINT)));
  return client;
}

export const submit = (client, filePath) => client.callTool({ name: 'transcribe_file', arguments: { file_path: filePath } });
export const status = (client, jobId) => client.callTool({ name: 'get_transcription_status', arguments: { job_id: jobId } });
export const result = (client, jobId) => client.callTool({ name: 'get_transcription_result', arguments: { job_id: jobId } });

// Polls the status until it is one of `states`; returns the last status.
export async function waitForStatus(client, jobId, states, ms = 60000) {
  let last;
  await until(async () => {
    last = await status(client, jobId);
    return states.includes(last.status);
  }, ms);
  return last;
}
