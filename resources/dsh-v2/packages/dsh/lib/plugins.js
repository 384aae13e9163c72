// Loads the plug-ins that "cordis.patch.yml" in the agent home lists under
// "insert": each entry names its entry file; one that does not exist, or does
// not load, is logged and skipped, so the shell starts with the rest.
import { existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { isAbsolute, join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { yamlParser } from './config_files.js';
import { isMcpEntry } from './mcp_tools.js';

const require = createRequire(import.meta.url);

export function readPatch(home, log) {
  const file = join(home, 'cordis.patch.yml');
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch (error) {
    log(`[plugins] no patch file ${file}: ${error.code ?? error.message}`);
    return [];
  }
  try {
    const items = yamlParser().parse(text);
    return Array.isArray(items) ? items : [];
  } catch (error) {
    log(`[plugins] patch file ${file} is not valid YAML: ${error.message}`);
    return [];
  }
}

// The plug-ins of the "insert" lists; the MCP client's entries with their
// configuration name tool servers (mcp_tools.js), not plug-ins.
export function pluginEntries(patch) {
  const entries = [];
  for (const item of patch) {
    if (!Array.isArray(item?.insert)) continue;
    for (const entry of item.insert) {
      if (typeof entry?.id === 'string' && typeof entry?.name === 'string' && !isMcpEntry(entry)) entries.push(entry);
    }
  }
  return entries;
}

function entryFile(name) {
  if (isAbsolute(name)) return existsSync(name) ? name : undefined;
  try {
    return require.resolve(name);
  } catch {
    return undefined;
  }
}

// Every plug-in loads and activates at once beside the others (an account
// check that waits on its child need not hold up a store that opens), each
// logged as it ends; answers the ids of those loaded, in the list's order,
// once all have ended.
export async function loadPlugins(entries, host) {
  const outcomes = await Promise.all(entries.map((entry) => loadPlugin(entry, host)));
  return entries.filter((entry, index) => outcomes[index]).map((entry) => entry.id);
}

async function loadPlugin(entry, host) {
  const file = entryFile(entry.name);
  if (!file) {
    host.log(`[plugins] skipped ${entry.id}: ${entry.name} does not exist`);
    return false;
  }
  try {
    const plugin = await import(pathToFileURL(file).href);
    if (typeof plugin.activate !== 'function') {
      host.log(`[plugins] skipped ${entry.id}: ${file} has no activate function`);
      return false;
    }
    await plugin.activate(host, entry.config ?? {});
    host.log(`[plugins] loaded ${entry.id}`);
    return true;
  } catch (error) {
    host.log(`[plugins] skipped ${entry.id}: ${error.message}`);
    return false;
  }
}
