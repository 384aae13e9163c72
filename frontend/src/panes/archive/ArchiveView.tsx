// The analysis results of the open conversation, over the chat view.
import { invoke } from '../../bridge/native';
import { personalCompute } from '../../bridge/personal_compute';
import { useT } from '../../i18n';
import { Button, Modal } from '../../ui/controls';
import { ArchivePane } from './ArchivePane';
import type { SaveCall } from './ArchivePane';
import { LOCAL_SOURCE } from './sources';
import type { ArchiveCalls, ArchiveSource } from './sources';

const calls: ArchiveCalls = {
  local: (action, body) => invoke('analysis_archive', { action, body }),
  server: (server, action, body) => personalCompute(server, action as 'analysis_archive', body),
};
const save: SaveCall = (server, body) => personalCompute(server, 'transfer', body);

// The servers chosen for a conversation, as the agent lists them.
export function chosenServers(value: unknown): ArchiveSource[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((raw: unknown) => {
    if (typeof raw !== 'object' || raw === null) return [];
    const entry = raw as Record<string, unknown>;
    if (typeof entry.id !== 'string' || entry.id === '' || entry.id === LOCAL_SOURCE) return [];
    return [{ key: entry.id, name: typeof entry.name === 'string' ? entry.name : entry.id }];
  });
}

export function ArchiveDialog(props: { sessionId: string; workspace: string; servers: unknown; onClose: () => void }) {
  const t = useT();
  const sources: ArchiveSource[] = [{ key: LOCAL_SOURCE, name: '' }, ...chosenServers(props.servers)];
  return (
    <Modal
      title={t('archive.title')}
      wide
      testId="archive-dialog"
      onClose={props.onClose}
      actions={<Button kind="secondary" onClick={props.onClose}>{t('archive.close')}</Button>}
    >
      <p class="archive-description">{t('archive.description')}</p>
      <ArchivePane
        key={`${props.workspace}|${props.sessionId}|${sources.map((source) => source.key).join(',')}`}
        context={{ sessionId: props.sessionId, workspace: props.workspace }}
        sources={sources}
        calls={calls}
        save={save}
      />
    </Modal>
  );
}
