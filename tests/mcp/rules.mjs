// Every rule tool through the SDK client, with real traffic through the
// rules it creates. The echo server on ECHO_PORT answers "echo:<line>".
import { check, connect, done, ECHO_PORT, eq, talk, text, waitFor } from './lib.mjs';

const { client, transport } = await connect({ 'X-Nd-User-Id': '  alice  ' });
const call = (name, args) => client.callTool({ name, arguments: args });
const okResult = { content: [{ type: 'text', text: '{"ok":true}' }], structuredContent: { ok: true } };
const rule = (port, extra = {}) => ({
  protocol: 'tcp',
  lan_export: { net_type: 'DOMAIN', addr: '127.0.0.1', port },
  target_ingress: { net_type: 'INTERFACE', addr: '127.0.0.1', port: ECHO_PORT },
  ...extra,
});
const items = async (key = { protocol: '', port: 0 }) => (await call('get_forward', key)).structuredContent.items;
const listed = async (port) => (await items({ protocol: 'tcp', port }))[0];
const status = async (port) => (await listed(port))?.runtime_status;

eq('list without rules', await call('list_forwards', {}), {
  content: [{ type: 'text', text: '{"items":null}' }],
  structuredContent: { items: null },
});
eq('get without a match', (await call('get_forward', { protocol: 'tcp', port: 18080 })).structuredContent, { items: [] });

eq('pretest', await call('pretest_forward', rule(18080)), okResult);
eq('pretest keeps nothing', await items(), []);

eq('create', await call('create_forward', rule(18080, { comment: '  web  ' })), okResult);
check('create runs', await waitFor(async () => (await status(18080)) === 'running'));
eq('create forwards', await talk(18080, 'hello'), 'echo:hello');
const created = await listed(18080);
eq('created rule', [created.enabled, created.comment, created.user_id], [true, 'web', '']);

eq('create disabled', await call('create_forward', rule(18081, { enabled: false })), okResult);
eq('disabled rule', [(await listed(18081)).enabled, await status(18081)], [false, 'stopped']);
eq('disabled rule does not listen', await talk(18081, 'x'), 'refused');

const all = (await call('list_forwards', {})).structuredContent.items;
eq('list', all.map((f) => f.lan_export.port).sort(), [18080, 18081]);

eq('update in place', await call('update_forward', { forward: rule(18080, { comment: 'new' }) }), okResult);
const updated = await listed(18080);
eq('update keeps the creation time', updated.created_at, created.created_at);
eq('update replaces the comment', updated.comment, 'new');

eq('move', await call('update_forward', { old_port: 18080, forward: rule(18082) }), okResult);
check('moved rule runs', await waitFor(async () => (await status(18082)) === 'running'));
eq('moved rule forwards', await talk(18082, 'moved'), 'echo:moved');
eq('old port is free', await talk(18080, 'x'), 'refused');

eq('disable', await call('set_forward_enabled', { key: { protocol: 'tcp', port: 18082 }, enabled: false }), okResult);
eq('disabled', [(await listed(18082)).enabled, await status(18082)], [false, 'stopped']);
eq('disabled does not forward', await talk(18082, 'x'), 'refused');
eq('enable', await call('set_forward_enabled', { key: { protocol: 'tcp', port: 18082, net_type: 'DOMAIN', addr: '127.0.0.1' }, enabled: true }), okResult);
check('enabled again runs', await waitFor(async () => (await status(18082)) === 'running'));
eq('enabled again forwards', await talk(18082, 'back'), 'echo:back');

eq('delete', await call('delete_forward', { protocol: 'tcp', port: 18081 }), okResult);
eq('deleted', (await items()).map((f) => f.lan_export.port), [18082]);
eq('delete the last', await call('delete_forward', { protocol: 'tcp', port: 18082, net_type: 'DOMAIN', addr: '127.0.0.1' }), okResult);
eq('no rules left', (await call('list_forwards', {})).structuredContent, { items: null });

await transport.terminateSession();
await client.close();
done();
