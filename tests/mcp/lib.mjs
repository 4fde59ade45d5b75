// Shared by the scenario scripts: the official SDK client against the
// portferry under test, and a small check tally.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import net from 'node:net';
import { isDeepStrictEqual } from 'node:util';

export const MCP_URL = process.env.PF_MCP_URL ?? 'http://127.0.0.1:53443/mcp';
export const ECHO_PORT = Number(process.env.ECHO_PORT ?? 0);

let passed = 0;
let failed = 0;

export function check(what, ok, detail = '') {
  if (ok) {
    passed++;
  } else {
    failed++;
    console.log(`FAIL ${what}${detail ? ': ' + detail : ''}`);
  }
}

export function eq(what, got, want) {
  check(what, isDeepStrictEqual(got, want), `got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

export function done() {
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

// A connected client; headers go on every request of the session.
export async function connect(headers = { 'X-Nd-User-Id': 'alice' }, name = 'portferry-e2e') {
  const transport = new StreamableHTTPClientTransport(new URL(MCP_URL), { requestInit: { headers } });
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

// The text of a tool result's one content item.
export function text(result) {
  return result?.content?.length === 1 && result.content[0].type === 'text' ? result.content[0].text : undefined;
}

// Sends one line through 127.0.0.1:port and resolves with the first line of
// the answer ("refused" when nothing listens).
export function talk(port, line) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let buf = '';
    const end = (v) => {
      s.destroy();
      resolve(v);
    };
    s.setTimeout(5000, () => end('no answer'));
    s.on('error', () => end('refused'));
    s.on('connect', () => s.write(line + '\n'));
    s.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) end(buf.slice(0, nl));
    });
  });
}

// Polls until pred holds or 10 s pass.
export async function waitFor(pred) {
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    if (await pred()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}
