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
    ['pretest_forward', '预检测转发规则是否可创建。'],
    ['set_forward_enabled', '启用或禁用转发规则。'],
    ['update_forward', '更新已有转发规则。'],
  ],
);
eq(
  'output schemas',
  tools.filter((t) => t.outputSchema).map((t) => t.name),
  ['create_forward', 'delete_forward', 'get_jvk_app_manifest_services', 'list_jvk_app_ports', 'list_jvk_apps', 'pretest_forward', 'set_forward_enabled', 'update_forward'],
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

await client.setLoggingLevel('warning');
check('ping', (await client.ping()) !== undefined);
await transport.terminateSession();
await client.close();
done();
