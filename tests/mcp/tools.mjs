// The tool list as the SDK client sees it: names in order, descriptions,
// and schemas that a strict JSON Schema compiler accepts.
import Ajv from 'ajv';
import { check, connect, done, eq } from './lib.mjs';

const { client, transport } = await connect();

eq('server', client.getServerVersion(), { name: 'portferry-mcp', version: '0.0.1' });
eq('negotiated revision', transport.protocolVersion, '2025-11-25');
eq('tools capability', client.getServerCapabilities().tools, { listChanged: true });
check('logging capability', client.getServerCapabilities().logging !== undefined);

const { tools, nextCursor } = await client.listTools();
eq('one page', nextCursor, undefined);
eq(
  'names and descriptions in name order',
  tools.map((t) => [t.name, t.description]),
  [
    ['create_forward', '创建转发规则并启动。'],
    ['delete_forward', '删除转发规则。'],
    ['get_forward', '获取单条转发规则详情。'],
    ['get_jvk_app_manifest_services', '获取指定应用的 manifest 和服务端口信息。'],
    ['list_forwards', '列出所有转发规则及运行状态。'],
    ['list_jvk_app_ports', '列出当前运行应用暴露的端口。'],
    ['list_jvk_apps', '列出可用于创建转发的Ombrel应用。'],
    ['list_ssh_items', '列出所有 SSH 配置。'],
    ['lookup_forward_exports', '获取可用出口信息。'],
    ['pretest_forward', '预检测转发规则是否可创建。'],
    ['remove_ssh_item', '删除 SSH 配置。'],
    ['save_ssh_item', '保存或创建 SSH 配置，并校验 sshd 配置。'],
    ['set_forward_enabled', '启用或禁用转发规则。'],
    ['test_forward_target', '检测目标连通性。'],
    ['update_forward', '更新已有转发规则。'],
  ],
);
eq(
  'output schemas',
  tools.filter((t) => t.outputSchema).map((t) => t.name),
  [
    'create_forward', 'delete_forward', 'get_jvk_app_manifest_services', 'list_jvk_app_ports', 'list_jvk_apps',
    'lookup_forward_exports', 'pretest_forward', 'remove_ssh_item', 'save_ssh_item', 'set_forward_enabled',
    'test_forward_target', 'update_forward',
  ],
);
for (const t of tools) eq(`${t.name} has only its name, description and schemas`, Object.keys(t).filter((k) => !['name', 'description', 'inputSchema', 'outputSchema'].includes(k)), []);

const ajv = new Ajv({ strict: true, validateSchema: true, allErrors: true });
for (const t of tools) {
  for (const [which, schema] of [['input', t.inputSchema], ['output', t.outputSchema]]) {
    if (!schema) continue;
    try {
      ajv.compile(schema);
      check(`${t.name} ${which} schema compiles`, true);
    } catch (e) {
      check(`${t.name} ${which} schema compiles`, false, e.message);
    }
    eq(`${t.name} ${which} schema is a closed object`, [schema.type, schema.additionalProperties], ['object', false]);
  }
}

const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
const validate = ajv.compile(byName.create_forward.inputSchema);
check('a rule passes', validate({ protocol: 'tcp', lan_export: { net_type: 'DOMAIN' }, target_ingress: { net_type: 'INTERFACE' }, enabled: null, range_port: null }));
check('a misspelt member fails', !validate({ protocol: 'tcp', lan_export: { net_type: 'DOMAIN' }, target_ingress: { net_type: 'INTERFACE' }, Comment: '' }));
eq('get_forward port', byName.get_forward.inputSchema.properties.port, { type: 'integer', minimum: 0 });
eq('simple output', byName.delete_forward.outputSchema, {
  type: 'object',
  properties: { ok: { type: 'boolean' }, message: { type: 'string' } },
  required: ['ok'],
  additionalProperties: false,
});

const choice = { type: ['null', 'array'], items: { type: 'object', properties: { value: { type: 'string' }, label: { type: 'string' } }, required: ['value', 'label'], additionalProperties: false } };
eq('lookup output', byName.lookup_forward_exports.outputSchema, {
  type: 'object',
  properties: { user_id: { type: 'string' }, interfaces: choice, virtual_interfaces: choice, domains: choice, nodrels: choice, ssh_items: choice },
  required: ['user_id', 'interfaces', 'virtual_interfaces', 'domains', 'nodrels', 'ssh_items'],
  additionalProperties: false,
});
eq('ssh item input', byName.save_ssh_item.inputSchema.required, ['user', 'value', 'stype', 'server_ip', 'server_port']);
eq('remove input', byName.remove_ssh_item.inputSchema, { type: 'object', properties: { id: { type: 'string' } }, required: ['id'], additionalProperties: false });

await client.setLoggingLevel('warning');
check('ping', (await client.ping()) !== undefined);
await transport.terminateSession();
await client.close();
done();
