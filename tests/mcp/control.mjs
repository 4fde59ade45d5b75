// The control tools through the SDK client: export choices from the fake
// platform's device list, target probes (direct and through the platform's
// relay) and the stored SSH servers.
import Ajv from 'ajv';
import { ECHO_PORT, check, connect, done, eq, text } from './lib.mjs';

const errorResult = (msg) => ({ content: [{ type: 'text', text: msg }], isError: true });
const okResult = { content: [{ type: 'text', text: '{"ok":true}' }], structuredContent: { ok: true } };

const { client } = await connect({ 'X-Nd-User-Id': ' alice ' });
const call = (name, args = {}) => client.callTool({ name, arguments: args });
const { tools } = await client.listTools();
const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
const ajv = new Ajv({ strict: true, allErrors: true });

const found = await call('lookup_forward_exports');
check('lookup fits its schema', ajv.compile(byName.lookup_forward_exports.outputSchema)(found.structuredContent), text(found));
eq('lookup text is the structured content', JSON.parse(text(found)), found.structuredContent);
const out = found.structuredContent;
eq('members in key order', Object.keys(out), ['domains', 'interfaces', 'nodrels', 'ssh_items', 'user_id', 'virtual_interfaces']);
eq('caller', out.user_id, 'alice');
eq('online devices of every user directory', out.nodrels, [
  { label: 'alice(phone) - peer-a1', value: 'peer-a1' },
  { label: 'bob(laptop) - peer-b1', value: 'peer-b1' },
]);
eq('domain unset', out.domains, [{ label: '', value: '' }]);
eq('interfaces', out.interfaces, [{ label: 'lo - 127.0.0.1', value: 'lo' }]);
eq('virtual interface', out.virtual_interfaces, [{ label: 'jvk_docker - 127.0.0.1', value: 'jvk_docker' }]);
eq('no stored server', out.ssh_items, []);

const rule = (target) => ({ protocol: 'tcp', lan_export: { net_type: 'DOMAIN' }, target_ingress: target });
eq('open target', await call('test_forward_target', rule({ net_type: 'INTERFACE', addr: '127.0.0.1', port: ECHO_PORT })), okResult);
eq('refused target', await call('test_forward_target', rule({ net_type: 'INTERFACE', addr: '127.0.0.1', port: 1 })),
  errorResult('dial tcp 127.0.0.1:1: connect: connection refused'));
const nodrel = JSON.stringify({ nodrel: 'peer-a1', ip: '127.0.0.1', port: ECHO_PORT, protocol: 'tcp' });
eq('target behind the relay', await call('test_forward_target', rule({ net_type: 'NODREL', addr: nodrel })), okResult);
const bad = await call('test_forward_target', rule({ net_type: 'NODREL', addr: '{nope' }));
check('nodrel item that is not JSON', bad.isError && text(bad).startsWith('json: '), text(bad));

eq('empty list', (await call('list_ssh_items')).structuredContent, { items: [] });
eq('unreachable server', await call('save_ssh_item', { user: 'root', value: 'pw', stype: 'DIRECT_PSWD', server_ip: '127.0.0.1', server_port: 1 }),
  errorResult('Failed to connect to the SSH server.'));
eq('id 12x is ignored, the check still runs', await call('save_ssh_item', { id: '12x', user: 'root', value: 'pw', stype: 'DIRECT_PSWD', server_ip: '', server_port: 22 }),
  errorResult('Failed to connect to the SSH server.'));
const invalid = await call('save_ssh_item', { user: 'root', value: 'pw', server_ip: '127.0.0.1', server_port: 22 });
check('a missing stype is refused by the schema', invalid.isError && text(invalid).startsWith('validating "arguments": '), text(invalid));
eq('nothing stored', (await call('list_ssh_items')).structuredContent, { items: [] });
eq('remove without id', await call('remove_ssh_item', { id: '' }), errorResult('id is required'));
eq('remove of an unknown id', await call('remove_ssh_item', { id: '42' }), okResult);

const { client: anonymous } = await connect({});
eq('no user id', await anonymous.callTool({ name: 'list_ssh_items', arguments: {} }), errorResult('not auth'));

await client.close();
await anonymous.close();
done();
