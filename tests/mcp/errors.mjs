// The error forms a client meets: protocol errors, error results, and the
// transport's refusals, through the SDK client and raw requests.
import { JSONRPCMessageSchema, McpError } from '@modelcontextprotocol/sdk/types.js';
import { check, connect, done, eq, MCP_URL, text } from './lib.mjs';

const errorResult = (msg) => ({ content: [{ type: 'text', text: msg }], isError: true });
const rule = { protocol: 'tcp', lan_export: { net_type: 'DOMAIN', addr: '127.0.0.1', port: 18090 }, target_ingress: { net_type: 'INTERFACE', addr: '127.0.0.1', port: 9 } };

const { client } = await connect();
const call = (name, args) => client.callTool({ name, arguments: args });

try {
  await call('nope', {});
  check('unknown tool is a protocol error', false);
} catch (e) {
  eq('unknown tool', [e instanceof McpError, e.code, e.message], [true, -32602, 'MCP error -32602: unknown tool "nope"']);
}

// A name that is not printable is quoted with escapes.
try {
  await call('n\u00e9\u00a0\u200b\u0085', {});
  check('unknown tool, not printable', false);
} catch (e) {
  eq('unknown tool, not printable', e.message, 'MCP error -32602: unknown tool "n\u00e9\\u00a0\\u200b\\u0085"');
}

eq('missing member', await call('delete_forward', { protocol: 'tcp' }), errorResult('validating "arguments": member "port": required: missing'));
eq('misspelt member', await call('get_forward', { protocol: 'tcp', Port: 1 }), errorResult('validating "arguments": member "Port": additionalProperties: not allowed'));
eq('below minimum', await call('get_forward', { protocol: 'tcp', port: -1 }), errorResult('validating "arguments": member "port": minimum: -1 is less than 0'));
eq('wrong type', await call('set_forward_enabled', { key: { protocol: 'tcp', port: 1 }, enabled: 'yes' }), errorResult('validating "arguments": member "enabled": type: want boolean, got string'));
const huge = await call('get_forward', { protocol: 'tcp', port: 18446744073709551616 });
check('too large for the member', huge.isError && /^json: cannot unmarshal number .* into field port of type uint64$/.test(text(huge)), JSON.stringify(huge));
eq('the action fails', await call('delete_forward', { protocol: 'tcp', port: 18090 }), errorResult('no tcp forwarders found for 18090'));
eq('the registry refuses', await call('create_forward', { ...rule, lan_export: { net_type: 'DOMAIN', addr: '127.0.0.1', port: 0 } }), errorResult('illegal port'));
eq('nothing to enable', await call('set_forward_enabled', { key: { protocol: 'tcp', port: 18090 }, enabled: true }), errorResult('forward not found'));

// Without a user id, or with blanks, no action runs; bad arguments are still
// reported first.
for (const headers of [{}, { 'X-Nd-User-Id': '   ' }]) {
  const { client: anon } = await connect(headers);
  const what = JSON.stringify(headers);
  eq(`${what} create`, await anon.callTool({ name: 'create_forward', arguments: rule }), errorResult('not auth'));
  eq(`${what} list`, await anon.callTool({ name: 'list_forwards', arguments: {} }), errorResult('not auth'));
  const bad = await anon.callTool({ name: 'delete_forward', arguments: {} });
  check(`${what} bad arguments first`, text(bad).startsWith('validating "arguments": '), text(bad));
  await anon.close();
}
eq('nothing was created', (await call('list_forwards', {})).structuredContent, { items: null });

// Raw requests for what the SDK never sends.
const post = async (body, headers = {}) => {
  const res = await fetch(MCP_URL, {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream', ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  const t = await res.text();
  let json;
  try {
    json = JSON.parse(t);
  } catch {}
  return { status: res.status, json, text: t, headers: res.headers };
};
const init = (v) => ({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: v, capabilities: {}, clientInfo: { name: 'raw', version: '0' } } });

for (const [asked, got] of [['2025-03-26', '2025-03-26'], ['2025-06-18', '2025-06-18'], ['2025-11-25', '2025-11-25'], ['2024-11-05', '2025-11-25']]) {
  const r = await post(init(asked));
  eq(`initialize ${asked}`, [r.status, r.json?.result?.protocolVersion, r.headers.get('content-type')], [200, got, 'application/json']);
}
const sid = (await post(init('2025-06-18'))).headers.get('mcp-session-id');
check('session id of 128 bits', /^[0-9a-f]{32}$/.test(sid ?? ''), sid);
const inSession = { 'mcp-session-id': sid, 'mcp-protocol-version': '2025-06-18' };

const notified = await post({ jsonrpc: '2.0', method: 'notifications/initialized' }, inSession);
eq('a notification', [notified.status, notified.text], [202, '']);
const cases = [
  ['not JSON', '{"jsonrpc":', inSession, 400, -32700],
  ['not an object', '"x"', inSession, 400, -32600],
  ['a batch', [{ jsonrpc: '2.0', id: 1, method: 'ping' }], inSession, 400, -32600],
  ['no jsonrpc', { id: 1, method: 'ping' }, inSession, 400, -32600],
  ['no method', { jsonrpc: '2.0', id: 1 }, inSession, 400, -32600],
  ['unknown method', { jsonrpc: '2.0', id: 1, method: 'prompts/list' }, inSession, 200, -32601],
  ['tools/call without name', { jsonrpc: '2.0', id: 1, method: 'tools/call', params: {} }, inSession, 200, -32602],
  ['tools/call with a number for name', { jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 1 } }, inSession, 200, -32602],
  ['no session', { jsonrpc: '2.0', id: 1, method: 'ping' }, {}, 400, -32600],
  ['unknown session', { jsonrpc: '2.0', id: 1, method: 'ping' }, { 'mcp-session-id': '0'.repeat(32) }, 404, -32600],
  ['session id of another alphabet', { jsonrpc: '2.0', id: 1, method: 'ping' }, { 'mcp-session-id': 'Z'.repeat(32) }, 404, -32600],
  ['an unsupported revision', { jsonrpc: '2.0', id: 1, method: 'ping' }, { ...inSession, 'mcp-protocol-version': '1999-01-01' }, 400, -32600],
  ['wrong content type', { jsonrpc: '2.0', id: 1, method: 'ping' }, { ...inSession, 'content-type': 'text/plain' }, 415, -32600],
  ['no JSON accepted', { jsonrpc: '2.0', id: 1, method: 'ping' }, { ...inSession, accept: 'text/event-stream' }, 406, -32600],
  ['a huge body', ' '.repeat(4 * 1024 * 1024 + 1), inSession, 413, -32600],
  ['deep nesting', '['.repeat(65) + ']'.repeat(65), inSession, 400, -32700],
];
for (const [what, body, headers, status, code] of cases) {
  const r = await post(body, headers);
  eq(what, [r.status, r.json?.error?.code], [status, code]);
}
// Batches: on 2025-03-26 an array of requests and notifications, answered
// as an array; refused on the later revisions.
const oldSid = (await post(init('2025-03-26'))).headers.get('mcp-session-id');
const oldSession = { 'mcp-session-id': oldSid, 'mcp-protocol-version': '2025-03-26' };
const batch = await post(
  [
    { jsonrpc: '2.0', method: 'notifications/initialized' },
    { jsonrpc: '2.0', id: 'a', method: 'ping' },
    { jsonrpc: '2.0', id: 'b', method: 'tools/call', params: { name: 'nope' } },
    { jsonrpc: '2.0', id: 'c', method: 'tools/list' },
    { jsonrpc: '2.0', id: 'd', method: 'tools/call', params: { name: 'list_ssh_items', arguments: {} } },
  ],
  { ...oldSession, 'x-nd-user-id': 'alice' },
);
eq('a batch on 2025-03-26', [batch.status, batch.headers.get('content-type'), batch.json?.map?.((m) => m.id)], [200, 'application/json', ['a', 'b', 'c', 'd']]);
check('each answer a JSON-RPC message', Array.isArray(batch.json) && batch.json.every((m) => JSONRPCMessageSchema.safeParse(m).success), batch.text);
eq('its ping', batch.json?.[0]?.result, {});
eq('its unknown tool', batch.json?.[1]?.error, { code: -32602, message: 'unknown tool "nope"' });
eq('its tools', batch.json?.[2]?.result?.tools?.length, 15);
check('its call', batch.json?.[3]?.result?.structuredContent?.items !== undefined, JSON.stringify(batch.json?.[3]));
const notes = await post([{ jsonrpc: '2.0', method: 'notifications/initialized' }], oldSession);
eq('a batch of notifications', [notes.status, notes.text], [202, '']);
eq('an empty batch', (await post([], oldSession)).status, 400);
eq('a batch over the body bound', (await post(' '.repeat(4 * 1024 * 1024) + '[]', oldSession)).status, 413);
for (const v of ['2025-06-18', '2025-11-25']) {
  const sid = (await post(init(v))).headers.get('mcp-session-id');
  const r = await post([{ jsonrpc: '2.0', id: 1, method: 'ping' }], { 'mcp-session-id': sid, 'mcp-protocol-version': v });
  eq(`a batch on ${v}`, [r.status, r.json?.error?.code], [400, -32600]);
}

const ping = await post({ jsonrpc: '2.0', id: 'p', method: 'ping' }, inSession);
eq('the session goes on', [ping.status, ping.json], [200, { jsonrpc: '2.0', id: 'p', result: {} }]);

const get = await fetch(MCP_URL, { headers: { accept: 'text/event-stream', ...inSession } });
eq('GET', [get.status, get.headers.get('allow')], [405, 'POST, DELETE']);
await get.text();
const slash = await fetch(MCP_URL + '/', { method: 'POST' });
eq('a trailing slash is not the endpoint', slash.status, 404);
await slash.text();

await client.close();
done();
