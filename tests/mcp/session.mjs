// A session ended by its client is refused with 404 afterwards, which tells
// a client to initialise again.
import { StreamableHTTPClientTransport, StreamableHTTPError } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { check, connect, done, eq, MCP_URL } from './lib.mjs';

const { client, transport } = await connect();
await client.listTools();
const sid = transport.sessionId;
check('a session', /^[0-9a-f]{32}$/.test(sid ?? ''), sid);
await transport.terminateSession();
eq('the client forgot the session', transport.sessionId, undefined);
await client.close();

// The SDK resuming the ended session.
const resumed = new StreamableHTTPClientTransport(new URL(MCP_URL), {
  sessionId: sid,
  requestInit: { headers: { 'X-Nd-User-Id': 'alice' } },
});
const again = new Client({ name: 'resume', version: '1.0.0' });
await again.connect(resumed);
try {
  await again.listTools();
  check('an ended session is refused', false);
} catch (e) {
  eq('an ended session is refused', [e instanceof StreamableHTTPError, e.code], [true, 404]);
}
await again.close();

// And a raw request naming it, and a second DELETE.
const r = await fetch(MCP_URL, {
  method: 'POST',
  headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream', 'mcp-session-id': sid },
  body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }),
});
eq('raw request to the ended session', r.status, 404);
await r.text();
const d = await fetch(MCP_URL, { method: 'DELETE', headers: { 'mcp-session-id': sid } });
eq('DELETE again', d.status, 404);
await d.text();

// A new session works.
const fresh = await connect();
eq('a new session', (await fresh.client.listTools()).tools.length, 15);
await fresh.client.close();
done();
