// The page's side of the invoke bridge that the window shell installs as
// window.zelqa before any page script runs.
import type { CommandAnswers, CommandArgs, CommandName } from './generated/commands';

export interface StartupValue {
  id: string;
  skipIntro: boolean;
}

export interface BridgeEvent {
  event: string;
  payload: unknown;
}

export interface NativeBridge {
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(event: string, callback: (event: BridgeEvent) => void): Promise<() => void>;
  // A channel passed in a call's arguments: the native side streams messages to it.
  Channel?: new (onmessage: (message: unknown) => void) => BridgeChannel;
}

export interface BridgeChannel {
  onmessage: (message: unknown) => void;
}

declare global {
  interface Window {
    zelqa?: NativeBridge;
    __ZELQA_STARTUP__?: StartupValue;
  }
}

// A command's failure: the native side answers one text, shown as it is.
export class CommandError extends Error {
  constructor(readonly text: string) {
    super(text);
    this.name = 'CommandError';
  }
}

export const BALANCE_EVENT = 'zelqa-balance-insufficient';

function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

export function bridge(): NativeBridge | undefined {
  return window.zelqa;
}

// The arguments of a call of `N`: left out when the command needs none.
export type InvokeArgs<N extends CommandName> =
  Record<string, never> extends CommandArgs[N] ? [args?: CommandArgs[N]] : [args: CommandArgs[N]];

// Calls a command by name with the arguments and answer that the native side
// declares for it (generated/commands.ts); a refusal rejects with a
// CommandError whose text is the native side's own.
export async function invoke<N extends CommandName>(name: N, ...[args]: InvokeArgs<N>): Promise<CommandAnswers[N]> {
  return (await invokeUnchecked(name, args ?? {})) as CommandAnswers[N];
}

// The same call for a name known only at run time (the page scripts'
// window.kavrel methods); its arguments and answer are not checked.
export async function invokeUnchecked(name: string, args: object = {}): Promise<unknown> {
  const native = bridge();
  if (!native) throw new CommandError('the invoke bridge is not available in this page');
  try {
    return await native.invoke(name, args);
  } catch (reason) {
    const text = errorText(reason);
    if (text.includes('BALANCE_INSUFFICIENT')) {
      window.dispatchEvent(new CustomEvent(BALANCE_EVENT, { detail: { command: name, error: text } }));
    }
    throw new CommandError(text);
  }
}

// The text to show for any failure, CommandError or not.
export function failureText(reason: unknown): string {
  return reason instanceof CommandError ? reason.text : errorText(reason);
}

export function startupValue(): StartupValue | undefined {
  const value = window.__ZELQA_STARTUP__;
  return value && typeof value.id === 'string' ? value : undefined;
}
