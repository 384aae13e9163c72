// A conversation, with the conversations below it when asked, as one zip:
// each log under its own id and a manifest of who is whose parent.
import { readFileSync } from 'node:fs';
import yazl from 'yazl';

export function exportZip(store, session, includeDescendants) {
  const sessions = includeDescendants ? store.withDescendants(session.sessionId) : [session];
  const zip = new yazl.ZipFile();
  const manifest = {
    sessionId: session.sessionId,
    exportedAt: new Date().toISOString(),
    sessions: sessions.map((each) => ({
      sessionId: each.sessionId,
      parentSessionId: each.parentSessionId,
      title: each.title,
      file: `sessions/${each.sessionId}.jsonl`,
    })),
  };
  zip.addBuffer(Buffer.from(`${JSON.stringify(manifest, null, 2)}\n`), 'manifest.json');
  for (const each of sessions) {
    zip.addBuffer(readFileSync(store.sessionFilePath(each)), `sessions/${each.sessionId}.jsonl`);
  }
  zip.end();
  return zip.outputStream;
}
