// The window messages between the page and the education service's frame.
// The frame shows a page the service serves on 127.0.0.1; a message counts
// only when it comes from that frame's own window and origin, so another
// page (or a page the frame navigated to elsewhere) cannot ask for a delete
// or an outside link.

export const FRAME_SANDBOX = 'allow-scripts allow-same-origin allow-downloads allow-modals';

export type Theme = 'dark' | 'light';

// The origin the frame may speak from: the service's own address, plain
// http on the loopback address with a port; anything else is not shown.
export function serviceOrigin(url: string): string | undefined {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return undefined;
  }
  if (parsed.protocol !== 'http:' || parsed.hostname !== '127.0.0.1' || parsed.port === '') return undefined;
  if (parsed.username !== '' || parsed.password !== '') return undefined;
  return parsed.origin;
}

// The service's address with the interface language added to its query.
export function frameAddress(url: string, language: string): string {
  const parsed = new URL(url);
  parsed.searchParams.set('language', language);
  return parsed.href;
}

// Whether an address may be opened outside the program: HTTP or HTTPS only.
export function isWebAddress(url: unknown): url is string {
  if (typeof url !== 'string') return false;
  try {
    const scheme = new URL(url).protocol;
    return scheme === 'http:' || scheme === 'https:';
  } catch {
    return false;
  }
}

export interface FrameActions {
  back: () => void;
  openExternal: (url: string) => void;
  // The native delete: its answer, or a rejection with its error text.
  deleteJob: (path: string) => Promise<unknown>;
  errorText: (reason: unknown) => string;
  // Sends the theme and the language again.
  sendPreferences: () => void;
}

export interface FrameLink {
  origin: string;
  // The frame's own window; a message from any other window is dropped.
  window: () => Window | null;
}

function post(link: FrameLink, message: Record<string, unknown>): void {
  link.window()?.postMessage(message, link.origin);
}

export function sendPreferences(link: FrameLink, theme: Theme, language: string): void {
  post(link, { type: 'zelqa-theme', theme });
  post(link, { type: 'zelqa-locale', language });
}

// Handles one message from the frame; false when it was not for us.
export function handleFrameMessage(event: MessageEvent, link: FrameLink, actions: FrameActions): boolean {
  const own = link.window();
  if (own === null || event.source !== own || event.origin !== link.origin) return false;
  const data: unknown = event.data;
  if (typeof data !== 'object' || data === null) return false;
  const message = data as Record<string, unknown>;
  switch (message.type) {
    case 'zelqa-preferences-ready':
      actions.sendPreferences();
      return true;
    case 'zelqa-back':
      actions.back();
      return true;
    case 'zelqa-external':
      if (!isWebAddress(message.url)) return false;
      actions.openExternal(message.url);
      return true;
    case 'zelqa-delete': {
      const { path, requestId } = message;
      if (typeof path !== 'string' || typeof requestId !== 'string') return false;
      actions.deleteJob(path).then(
        (value) => post(link, { type: 'zelqa-delete-result', requestId, value }),
        (reason) => post(link, { type: 'zelqa-delete-result', requestId, error: actions.errorText(reason) }),
      );
      return true;
    }
    default:
      return false;
  }
}
