// A minimal MCP tool server written with @modelcontextprotocol/sdk's stdio
// server, the baseline of the "--ssh-mcp" benchmark: "tools/list" answers the
// catalogue of the JSON file that the first argument names (its "tools"), and
// the tool `list_servers` answers the text of the JSON file that the second
// argument names, read on every call as the program reads its registry.
//
//   node sdk_tool_server.mjs CATALOGUE_FILE HOSTS_FILE
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const [catalogueFile, hostsFile] = process.argv.slice(2);
if (!catalogueFile || !hostsFile) {
  process.stderr.write('usage: node sdk_tool_server.mjs CATALOGUE_FILE HOSTS_FILE\n');
  process.exit(2);
}
const { tools } = JSON.parse(readFileSync(catalogueFile, 'utf8'));

const server = new Server({ name: 'baseline', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async (request) => {
  if (request.params.name !== 'list_servers') {
    return { content: [{ type: 'text', text: 'Unknown tool' }], isError: true };
  }
  const hosts = JSON.parse(await readFile(hostsFile, 'utf8')).filter((host) => host.selected);
  return { content: [{ type: 'text', text: JSON.stringify(hosts) }] };
});
await server.connect(new StdioServerTransport());
