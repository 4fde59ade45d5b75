// Tool calls of several sessions and HTTP API calls at once: afterwards the
// rule file holds exactly the rules that the service lists.
import { readFileSync } from 'node:fs';
import { connect, done, eq } from './lib.mjs';

const API = new URL('/', process.env.PF_MCP_URL ?? 'http://127.0.0.1:53443/mcp').href;
const rule = (port) => ({
  enabled: false,
  protocol: 'tcp',
  lan_export: { net_type: 'DOMAIN', addr: '127.0.0.1', port },
  target_ingress: { net_type: 'INTERFACE', addr: '127.0.0.1', port: 9 },
});

const want = [];
const workers = [];
for (let w = 0; w < 6; w++) {
  const ports = [0, 1, 2, 3, 4].map((i) => 18100 + w * 10 + i);
  ports.filter((_, i) => i % 3 !== 0).forEach((p) => want.push(p));
  workers.push(
    (async () => {
      if (w % 3 === 0) {
        for (const [i, p] of ports.entries()) {
          await (await fetch(API + 'forward', { method: 'POST', body: JSON.stringify(rule(p)) })).text();
          if (i % 3 === 0) await (await fetch(`${API}forward/tcp/${p}`, { method: 'DELETE' })).text();
          await (await fetch(API + 'forward')).text();
        }
        return;
      }
      const { client } = await connect();
      const call = (name, args) => client.callTool({ name, arguments: args });
      for (const [i, p] of ports.entries()) {
        await call('create_forward', rule(p));
        if (i % 2 === 0) await call('set_forward_enabled', { key: { protocol: 'tcp', port: p }, enabled: false });
        if (i % 3 === 0) await call('delete_forward', { protocol: 'tcp', port: p });
        await call('list_forwards', {});
      }
      await client.close();
    })(),
  );
}
await Promise.all(workers);

const { client } = await connect();
const listed = (await client.callTool({ name: 'list_forwards', arguments: {} })).structuredContent.items;
const ports = (items) => items.map((f) => f.lan_export.port).sort((a, b) => a - b);
want.sort((a, b) => a - b);
eq('listed', ports(listed), want);
eq('saved', ports(JSON.parse(readFileSync('/jvkapp/var/forward.json', 'utf8'))), want);
for (const f of listed) await client.callTool({ name: 'delete_forward', arguments: { protocol: 'tcp', port: f.lan_export.port } });
await client.close();
done();
