// The agent shell proper, loaded by bin.js once the account guard's check
// has started. What the plug-ins need is loaded first, so that they start as
// early as possible; the rest of the shell loads while they activate.
import { startupAccountCheck } from './startup_check.js';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { WorkspaceStore } from './workspace_store.js';
import { loadPlugins, pluginEntries, readPatch } from './plugins.js';
import { checkedRequest, registerAbsentExtensions } from './management.js';
import { LocalMemory, registerLocalMemory } from './local_memory.js';
import { RpcError } from './rpc_error.js';
import { exitCodeOf, parseSwitches, SWITCH_VARIABLE } from './test_switches.js';
import { writeFileAtomic } from './atomic_file.js';
import { describeConfig, readConfigFiles } from './config_files.js';
import { EventStream } from './event_stream.js';
import { ModelProvider, providerConfig } from './model_provider.js';

// Secrets that this process keeps for itself: nothing it starts inherits them.
const PRIVATE_VARIABLES = ['ZELQA_RECOVERY_MANAGEMENT_TOKEN', 'ZELQA_MEMORY_MANAGEMENT_TOKEN'];

function usage(message) {
  process.stderr.write(`${message}\nusage: dsh web [--port N] [--no-open]\n`);
  process.exit(2);
}

function parseArguments(argv) {
  if (argv[0] !== 'web') usage(`unknown command ${argv[0] ?? '(none)'}`);
  const options = { port: 0 };
  for (let i = 1; i < argv.length; i++) {
    if (argv[i] === '--no-open') continue;
    if (argv[i] === '--port' && i + 1 < argv.length) {
      const port = Number(argv[++i]);
      if (!Number.isInteger(port) || port < 0 || port > 65535) usage(`bad port ${argv[i]}`);
      options.port = port;
      continue;
    }
    usage(`unknown option ${argv[i]}`);
  }
  return options;
}

function log(line) {
  process.stdout.write(`${line}\n`);
}

// Faults that show before the shell is up, for the host's start-up tests.
function earlyFaults(switches) {
  if (switches.has('dump')) {
    const home = process.env.DSH_HOME;
    writeFileSync(switches.get('dump'), JSON.stringify({
      pid: process.pid,
      argv: process.argv,
      execArgv: process.execArgv,
      cwd: process.cwd(),
      env: process.env,
      config: home ? readConfigFiles(home) : null,
    }), { mode: 0o600 });
  }
  if (switches.has('grandchild')) {
    const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 60000)'], { stdio: 'ignore' });
    log(`[test] grandchild pid ${child.pid}`);
  }
  if (switches.has('non-utf8')) process.stdout.write(Buffer.from([0x62, 0x61, 0x64, 0xff, 0xfe, 0x0a]));
  if (switches.has('damaged-runtime')) {
    process.stderr.write('Error: Mismatched native Koffi modules (the native module was built for another version)\n');
  }
  // Last, so that the faults above show before the early end.
  if (switches.has('exit-before')) process.exit(exitCodeOf(switches, 'exit-before'));
}

function announce(switches, url) {
  const text = switches.has('announce-no-port') ? 'dsh web ready at http://127.0.0.1:\n' : `dsh web ready at ${url}\n`;
  const stream = switches.has('announce-stderr') ? process.stderr : process.stdout;
  return new Promise((resolve) => stream.write(text, resolve));
}

// The persona of the patch's "system-prompt" item, the turns' system prompt.
function personaOf(config) {
  const items = Array.isArray(config.patch.value) ? config.patch.value : [];
  const persona = items.find((item) => item?.id === 'system-prompt')?.config?.persona;
  return typeof persona === 'string' && persona.trim() !== '' ? persona : undefined;
}

// A stop while turns run keeps them for the recovery, then ends the tool
// servers and the account check with the shell.
function endWithSignals(turns, closing) {
  const end = () => {
    turns.abandonAll();
    Promise.allSettled(closing.map((action) => action())).finally(() => process.exit(0));
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.once('SIGTERM', end);
  process.once('SIGINT', end);
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  let switches;
  try {
    switches = parseSwitches(process.env[SWITCH_VARIABLE]);
  } catch (error) {
    usage(error.message);
  }
  earlyFaults(switches);
  if (switches.has('hang')) {
    setInterval(() => {}, 60000);
    return;
  }

  const home = process.env.DSH_HOME;
  if (!home) usage('DSH_HOME is not set');
  const config = readConfigFiles(home);
  const provider = providerConfig(config);
  // The model's key stays with this process, like the management tokens: gone
  // from the environment before a plug-in can start a child.
  const privateNames = [...PRIVATE_VARIABLES, ...(provider ? [provider.apiKeyEnv] : [])];
  const tokens = Object.fromEntries(privateNames.map((name) => [name, process.env[name]]));
  for (const name of privateNames) delete process.env[name];

  for (const line of describeConfig(config)) log(line);
  if (!provider) log('[turns] no provider llm-rozodezi is configured: prompts are stored without an answer');
  const store = new WorkspaceStore(home, process.cwd());
  const events = new EventStream();
  store.onRecord = (session, record) => events.publish({ type: 'record', sessionId: session.sessionId, record });
  const methods = new Map();
  const runningSessions = new Set(switches.has('running-session') ? ['session-running'] : []);
  const closing = [];
  const announced = [];

  const host = {
    home,
    log,
    switches,
    store,
    runningSessions,
    checkedRequest,
    RpcError,
    writeFileAtomic,
    startupAccountCheck,
    registerMethod(name, handler) {
      methods.set(name, handler);
    },
    onClose(action) {
      closing.push(action);
    },
    // Work that the start need not wait for runs once the address is out.
    afterAnnouncement(action) {
      announced.push(action);
    },
  };
  // The patch as already read, strictly; read again leniently only when that failed.
  const patch = Array.isArray(config.patch.value) ? config.patch.value : readPatch(home, log);
  // The plug-ins activate beside the rest of the start; nothing is served
  // before every one of them has, so the guard's verdict always comes first.
  const plugins = loadPlugins(pluginEntries(patch), host);
  const [{ WebServer }, { registerSessionMethods }, { McpTools, mcpEntries }, { TurnRunner }, { literatureSearchTools }] = await Promise.all([
    import('./web_server.js'),
    import('./session_methods.js'),
    import('./mcp_tools.js'),
    import('./turns.js'),
    import('./literature_search.js'),
  ]);
  await plugins;
  const tools = new McpTools(log, { loopbackOnly: switches.has('mcp-loopback-only'), builtins: literatureSearchTools(process.env) });
  closing.push(() => tools.close());

  const turns = new TurnRunner({
    store,
    provider: provider ? new ModelProvider({ baseURL: provider.baseURL, key: tokens[provider.apiKeyEnv] ?? '' }) : undefined,
    tools,
    persona: personaOf(config),
    host,
    publish: (event) => events.publish(event),
    log,
  });
  host.turns = turns;
  registerSessionMethods(methods, store, turns);
  registerAbsentExtensions(methods, tokens.ZELQA_MEMORY_MANAGEMENT_TOKEN);
  registerLocalMemory(methods, tokens.ZELQA_MEMORY_MANAGEMENT_TOKEN, new LocalMemory(home, () => store.listWorkspaces().items
    .map((project) => ({ id: project.workspaceId, title: project.title ?? '' }))));
  endWithSignals(turns, closing);

  const server = new WebServer({ store, methods, switches, log, events, settings: () => readConfigFiles(home).settings.value });
  await server.listen(options.port);
  if (switches.has('announce-late')) {
    await new Promise((resolve) => setTimeout(resolve, Number(switches.get('announce-late'))));
  }
  await announce(switches, server.url);
  for (const action of announced) action();
  // The tool servers start beside the shell; a turn waits for them. One
  // whose entry says so ends the shell when it cannot start.
  tools.start(mcpEntries(patch)).catch((error) => {
    process.stderr.write(`dsh: ${error.message}\n`);
    process.exit(1);
  });
  if (switches.has('exit-after')) process.exit(exitCodeOf(switches, 'exit-after'));
}

main().catch((error) => {
  process.stderr.write(`dsh: ${error.stack ?? error}\n`);
  process.exit(1);
});
