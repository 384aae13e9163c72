// The calls of the question-answering view and the memory panes. Their
// answers depend on the action, so the native side declares them `unknown`;
// the panes read them through their own checks (panes/knowledge/*).
import type { CommandArgs } from './generated/commands';
import { bridge, invoke } from './native';

// One message of a streamed answer.
export interface QaEvent {
  event: string;
  payload: unknown;
}

// Without `onEvent` the call carries only the action and the body. With it a
// channel takes the answer's events while the call runs; its handler is let go
// when the call settles, whatever the outcome, so that nothing arrives after.
export async function cloudQa(action: string, body: object = {}, onEvent?: (event: QaEvent) => void): Promise<unknown> {
  const Channel = bridge()?.Channel;
  // The channel is optional on the native side; without one the call has
  // no `onEvent` member at all.
  if (!onEvent || !Channel) return invoke('cloud_qa', { action, body } as CommandArgs['cloud_qa']);
  const channel = new Channel((message: unknown) => {
    const event = readEvent(message);
    if (event) onEvent(event);
  });
  try {
    return await invoke('cloud_qa', { action, body, onEvent: channel });
  } finally {
    channel.onmessage = () => undefined;
  }
}

function readEvent(message: unknown): QaEvent | undefined {
  if (typeof message !== 'object' || message === null) return undefined;
  const { event, payload } = message as Record<string, unknown>;
  return typeof event === 'string' ? { event, payload } : undefined;
}

export const cloudMemory = (action: string, body: object = {}): Promise<unknown> => invoke('cloud_memory', { action, body });
export const localMemory = (action: string, body: object = {}): Promise<unknown> => invoke('local_memory', { action, body });

export const MEMORY_CHANGED_EVENT = 'zelqa-memory-changed';
export const LOCAL_MEMORY_CHANGED_EVENT = 'zelqa-local-memory-changed';
