#!/usr/bin/env node
// A small MCP tool server for the agent shell's tests, with answers that
// depend on the call alone:
//   echo {text | input}  answers "echo: " and the text
//   dump_env {}          answers the server's environment as JSON
//   wait {ms}            answers "waited" after ms milliseconds (at most 60 s)
// Every call is appended as one JSON line to the file PROBE_LOG names, so a
// test can tell which calls really ran.
//
//   node mcp_probe_server.mjs           MCP over standard input and output
//   node mcp_probe_server.mjs --http    streamable HTTP on 127.0.0.1; the
//                                       first output line is {"url": ...}
import { appendFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';

const TOOLS = [
  {
    name: 'echo',
    description: 'Answers the given text.',
    inputSchema: { type: 'object', properties: { text: { type: 'string' }, input: { type: 'string' } } },
  },
  { name: 'dump_env', description: 'Answers the environment of the tool server.', inputSchema: { type: 'object', properties: {} } },
  {
    name: 'wait',
    description: 'Answers after the given number of milliseconds.',
    inputSchema: { type: 'object', properties: { ms: { type: 'number' } }, required: ['ms'] },
  },
];
const WAIT_LIMIT_MS = 60000;

function text(value) {
  return { content: [{ type: 'text', text: value }] };
}

async function callTool(name, args) {
  if (process.env.PROBE_LOG) appendFileSync(process.env.PROBE_LOG, `${JSON.stringify({ name, arguments: args })}\n`);
  if (name === 'echo') return text(`echo: ${args?.text ?? args?.input ?? ''}`);
  if (name === 'dump_env') return text(JSON.stringify(process.env));
  if (name === 'wait') {
    const ms = Math.min(Math.max(Number(args?.ms) || 0, 0), WAIT_LIMIT_MS);
    await new Promise((resolve) => setTimeout(resolve, ms));
    return text('waited');
  }
  return { ...text(`unknown tool ${name}`), isError: true };
}

// The answer to one JSON-RPC message, or undefined for a notification.
async function answer(message) {
  if (message === null || typeof message !== 'object' || message.id === undefined) return undefined;
  const reply = (result) => ({ jsonrpc: '2.0', id: message.id, result });
  switch (message.method) {
    case 'initialize':
      return reply({
        protocolVersion: message.params?.protocolVersion ?? '2025-03-26',
        capabilities: { tools: {} },
        serverInfo: { name: 'mcp-probe', version: '1.0.0' },
      });
    case 'ping':
      return reply({});
    case 'tools/list':
      return reply({ tools: TOOLS });
    case 'tools/call':
      return reply(await callTool(message.params?.name, message.params?.arguments ?? {}));
    default:
      return { jsonrpc: '2.0', id: message.id, error: { code: -32601, message: `unknown method ${message.method}` } };
  }
}

function parse(line) {
  try {
    return JSON.parse(line);
  } catch {
    return undefined;
  }
}

function serveStdio() {
  const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
  lines.on('line', async (line) => {
    const reply = await answer(parse(line));
    if (reply) process.stdout.write(`${JSON.stringify(reply)}\n`);
  });
}

function serveHttp() {
  const server = createServer((request, response) => {
    if (request.method !== 'POST') {
      response.writeHead(405, { Allow: 'POST' }).end();
      return;
    }
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', async () => {
      const reply = await answer(parse(Buffer.concat(chunks).toString('utf8')));
      if (!reply) {
        response.writeHead(202).end();
        return;
      }
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify(reply));
    });
  });
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${JSON.stringify({ url: `http://127.0.0.1:${server.address().port}/mcp` })}\n`);
  });
}

if (process.argv.includes('--http')) serveHttp();
else serveStdio();
