// The application tools through the SDK client, against the fake platform
// that suite.sh scripts: one application with a running container whose
// ports the real nsenter and ss find, and one without.
import Ajv from 'ajv';
import { check, connect, done, eq, text } from './lib.mjs';

const errorResult = (msg) => ({ content: [{ type: 'text', text: msg }], isError: true });

const { client } = await connect({ 'X-Nd-User-Id': 'u1' });
const call = (name, args = {}) => client.callTool({ name, arguments: args });
const { tools } = await client.listTools();
const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
const ajv = new Ajv({ strict: true, allErrors: true });

// The structured content is the text item, and fits the output schema.
function fits(name, result) {
  const ok = ajv.compile(byName[name].outputSchema)(result.structuredContent);
  check(`${name} fits its schema`, ok, JSON.stringify(result.structuredContent));
  eq(`${name} text is the structured content`, JSON.parse(text(result)), result.structuredContent);
}

const apps = await call('list_jvk_apps');
fits('list_jvk_apps', apps);
const web = apps.structuredContent.list.find((a) => a.appid === 'cloud.web');
eq('web record', [web.name, web.running, web.jvkdomain, web.multi_instance], ['Web', true, 'app.cloud.web.jvkapp.internal', false]);
eq('web declared services', web.services.map((s) => [s.name, s.port]), [['app', null], ['web', [{ port: 8080, protocol: 'tcp' }]]]);
eq('members in key order', Object.keys(web), ['appid', 'domain', 'icon', 'jvkdomain', 'manifest', 'multi_instance', 'name', 'running', 'services']);

const ports = await call('list_jvk_app_ports');
fits('list_jvk_app_ports', ports);
eq('ports of the running container', ports.structuredContent.items.map((i) => [i.appid, i.name, i.ports]),
  [['cloud.web', 'web', [{ port: 5353, protocol: 'udp' }, { port: 8080, protocol: 'tcp' }]]]);

const one = await call('get_jvk_app_manifest_services', { appid: 'cloud.web' });
fits('get_jvk_app_manifest_services', one);
eq('manifest as stored', one.structuredContent.manifest.includes('{{ stable_secret "pw" }}'), true);
eq('running services', one.structuredContent.services.map((s) => [s.name, s.port.length]), [['web', 2]]);
eq('appinfo', one.structuredContent.appinfo, { appid: 'cloud.web', deploy_id: 'dep-web', instance_status: 4, subdomain: 'web', title: 'Web' });
const idle = await call('get_jvk_app_manifest_services', { appid: 'cloud.idle', multi: false });
eq('no running container: null services', idle.structuredContent.services, null);

eq('empty appid', await call('get_jvk_app_manifest_services', { appid: '' }), errorResult('appid is required'));
eq('no such application', await call('get_jvk_app_manifest_services', { appid: 'cloud.nosuch' }), errorResult('app info not found'));
eq('no manifest: the error alone', await call('get_jvk_app_manifest_services', { appid: 'cloud.nomanifest' }),
  errorResult('app manifest.yml not existed'));
const missing = await call('get_jvk_app_manifest_services', {});
check('appid is required by the schema', missing.isError && text(missing).startsWith('validating "arguments": '), text(missing));

for (const headers of [{}, { 'X-Nd-User-Id': ' ' }]) {
  const { client: anon } = await connect(headers);
  for (const name of ['list_jvk_apps', 'list_jvk_app_ports'])
    eq(`${name} without a user`, await anon.callTool({ name, arguments: {} }), errorResult('not auth'));
  await anon.close();
}

await client.close();
done();
