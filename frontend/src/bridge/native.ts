// The page's side of the invoke bridge that the window shell installs as
// window.zelqa before any page script runs.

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

// Calls a command by name; a refusal rejects with a CommandError whose text is
// the native side's own.
export async function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const native = bridge();
  if (!native) throw new CommandError('the invoke bridge is not available in this page');
  try {
    return (await native.invoke(name, args)) as T;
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
