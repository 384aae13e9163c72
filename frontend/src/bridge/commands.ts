// Every command the native side knows, by name: window.kavrel offers one
// method each, taking the command's arguments as one object. The names come
// from the native catalogue (generated/commands.ts).
import { COMMAND_NAMES, type CommandName } from './generated/commands';
import { invokeUnchecked } from './native';

export { COMMAND_NAMES };
export type { CommandName };

export type CommandMethods = Record<CommandName, (args?: Record<string, unknown>) => Promise<unknown>>;

declare global {
  interface Window {
    kavrel?: CommandMethods;
  }
}

export function commandMethods(): CommandMethods {
  const methods = {} as CommandMethods;
  for (const name of COMMAND_NAMES) methods[name] = (args = {}) => invokeUnchecked(name, args);
  return Object.freeze(methods);
}

// Installed once at load, for scripts that the native side evaluates in the page.
export function installCommandMethods(): void {
  if (window.kavrel) return;
  Object.defineProperty(window, 'kavrel', { value: commandMethods(), writable: false, configurable: false });
}
