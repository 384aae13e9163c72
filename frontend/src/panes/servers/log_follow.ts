// Following a task's log as it grows. The runner answers one page of one
// segment: "log.txt" or a rotated log. When "log.txt" passes its size limit
// the runner copies it to a new rotated log and empties it, so a reader that
// was part way through "log.txt" finds the rest of what it was reading in
// the new rotated log, then carries on from the start of the fresh
// "log.txt". The follower keeps that cursor and never shows a piece twice
// or skips one.
import type { LogPage } from './compute';

export const LOG_PAGE = 65_536;
export const LIVE_LOG = 'log.txt';
// Text kept on screen: the newest part of a long log.
export const LOG_KEPT = 400_000;
const BAD_OFFSET = '日志位置无效';

export interface LogCursor {
  segment: string;
  offset: number;
  // The rotated logs known when the cursor was taken.
  rotated: string[];
}

type Read = (body: { segment?: string; offset?: number; limitBytes: number }) => Promise<LogPage>;

const rotatedOf = (page: LogPage) => page.segments.filter((name) => name !== LIVE_LOG);

// The first read: the last page of the live log.
export async function startLog(read: Read): Promise<{ text: string; cursor: LogCursor }> {
  const page = await read({ limitBytes: LOG_PAGE });
  return { text: page.text, cursor: { segment: page.segment, offset: page.nextOffset, rotated: rotatedOf(page) } };
}

// What was written since `cursor`, read in pages up to `most` pages, and the
// cursor after it.
export async function followLog(read: Read, cursor: LogCursor, most = 16): Promise<{ text: string; cursor: LogCursor }> {
  let text = '';
  let at = cursor;
  for (let round = 0; round < most; round += 1) {
    let page: LogPage;
    try {
      page = await read({ segment: at.segment, offset: at.offset, limitBytes: LOG_PAGE });
    } catch (reason) {
      // The live log was emptied under the cursor: learn the rotated logs
      // from a page at its start and go on as for a rotation below.
      if (at.segment !== LIVE_LOG || !String((reason as { text?: string }).text ?? reason).includes(BAD_OFFSET)) throw reason;
      page = await read({ segment: LIVE_LOG, offset: 0, limitBytes: LOG_PAGE });
      page = { ...page, text: '', nextOffset: at.offset, size: at.offset };
    }
    const rotated = rotatedOf(page);
    const fresh = rotated.filter((name) => !at.rotated.includes(name));
    if (at.segment === LIVE_LOG && fresh.length > 0) {
      // Rotated since the last read: the rest of the old live log is the
      // first new rotated log, from the same offset; this page is not used.
      at = { segment: fresh[0]!, offset: at.offset, rotated };
      continue;
    }
    text += page.text;
    const end = page.nextOffset >= page.size;
    if (at.segment !== LIVE_LOG && end) {
      // A rotated log is read to its end: next the following rotated log,
      // else the live log from its start.
      const index = rotated.indexOf(at.segment);
      const next = rotated[index + 1];
      at = { segment: next ?? LIVE_LOG, offset: 0, rotated };
      continue;
    }
    at = { segment: at.segment, offset: page.nextOffset, rotated };
    if (end) break;
  }
  return { text, cursor: at };
}

// The log text to keep on screen after `more` arrived.
export function keptLog(shown: string, more: string): string {
  const all = shown + more;
  return all.length > LOG_KEPT ? all.slice(all.length - LOG_KEPT) : all;
}
