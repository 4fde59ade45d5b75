// What the endpoint makes of a request's headers: a session answers any
// revision served, a huge user id still gets a session, and a loopback
// listener refuses names and origins that are not loopback, on every path.
import http from 'node:http';
import { check, connect, done, eq, MCP_URL } from './lib.mjs';

const url = new URL(MCP_URL);
const local = url.host; // 127.0.0.1:53443 or the like

// One request with exactly the headers given (Host too).
function raw({ method = 'POST', path = url.pathname, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: url.hostname, port: url.port, method, path, headers: { host: local, ...headers }, setHost: false },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

const mcpHeaders = (extra = {}) => ({
  'content-type': 'application/json',
  accept: 'application/json, text/event-stream',
  'x-nd-user-id': 'alice',
  ...extra,
});
const initialize = JSON.stringify({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '0' } },
});
const listTools = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' });

// A session names its revision; a request on it may name any revision served.
const { client, transport } = await connect();
await client.listTools();
eq('the SDK negotiated the newest revision', transport.protocolVersion, '2025-11-25');
for (const [version, status] of [
  ['2025-03-26', 200],
  ['2025-06-18', 200],
  ['2025-11-25', 200],
  ['1999-01-01', 400],
]) {
  const r = await raw({
    headers: mcpHeaders({ 'mcp-session-id': transport.sessionId, 'mcp-protocol-version': version }),
    body: listTools,
  });
  eq(`tools/list naming ${version}`, r.status, status);
  if (status === 200 && r.status === 200) eq(`tools listed naming ${version}`, JSON.parse(r.text).result.tools.length, 15);
}
eq('the SDK client goes on', (await client.listTools()).tools.length, 15);
await client.close();

// A caller's huge user id starts a session like any other.
const huge = await raw({ headers: mcpHeaders({ 'x-nd-user-id': 'u'.repeat(900000) }), body: initialize });
eq('a 900,000-byte user id', huge.status, 200);
check('its session', /^[0-9a-f]{32}$/.test(huge.headers['mcp-session-id'] ?? ''), huge.headers['mcp-session-id']);

// Pages elsewhere, through a name they control, are refused on every path
// before any handler runs; loopback names and origins are served.
const forbidden = /^forbidden: this service listens on a loopback address and answers only /;
const cases = [
  { what: 'a foreign Host on /mcp', headers: mcpHeaders({ host: 'evil.example.com' }), body: initialize, served: false },
  {
    what: 'a foreign Host and Origin on /mcp',
    headers: mcpHeaders({ host: 'evil.example.com', origin: 'http://evil.example.com' }),
    body: initialize,
    served: false,
  },
  { what: 'a foreign Origin on /mcp', headers: mcpHeaders({ origin: 'http://evil.example.com' }), body: initialize, served: false },
  { what: 'a loopback Origin on /mcp', headers: mcpHeaders({ origin: `http://${local}` }), body: initialize, served: true },
  { what: 'localhost on /mcp', headers: mcpHeaders({ host: `localhost:${url.port}` }), body: initialize, served: true },
  { what: 'a foreign Host on the rule API', method: 'GET', path: '/forward', headers: { host: 'evil.example.com' }, served: false },
  { what: 'a foreign Host on a static path', method: 'GET', path: '/', headers: { host: 'evil.example.com' }, served: false },
  { what: 'a foreign Origin on /generate_204', method: 'GET', path: '/generate_204', headers: { origin: 'http://evil.example.com:53443' }, served: false },
  { what: 'the rule API', method: 'GET', path: '/forward', served: true },
];
for (const c of cases) {
  const r = await raw(c);
  if (c.served) {
    check(c.what, r.status === 200, `${r.status} ${r.text}`);
  } else {
    eq(c.what, r.status, 403);
    check(`${c.what}: the sentence`, forbidden.test(r.text), r.text);
    eq(`${c.what}: no session`, r.headers['mcp-session-id'], undefined);
  }
}
done();
