// The calls of the question-answering view and the memory panes. Their
// answers depend on the action, so the native side declares them `unknown`;
// the panes read them through their own checks (panes/knowledge/*).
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
  if (!onEvent) return invoke('cloud_qa', { action, body, onEvent: undefined });
  const Channel = bridge()?.Channel;
  if (!Channel) return invoke('cloud_qa', { action, body, onEvent: undefined });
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
