// "分析结果": pick a conversation of a project, see its analysis results.
import { useEffect, useState } from 'preact/hooks';
import { dshRpc } from '../../bridge/dsh';
import type { SessionList, WorkspaceList } from '../../bridge/dsh';
import { failureText, invoke } from '../../bridge/native';
import { personalCompute } from '../../bridge/personal_compute';
import { useNativeText, useT } from '../../i18n';
import { Button, Notice } from '../../ui/controls';
import { PaneHeader } from '../settings/common';
import { groupProjects } from '../chat/projects';
import type { Project } from '../chat/projects';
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

export function ArchiveView() {
  const t = useT();
  const native = useNativeText();
  const [projects, setProjects] = useState<Project[] | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [chosen, setChosen] = useState<{ workspace: string; sessionId: string } | undefined>(undefined);
  const [servers, setServers] = useState<ArchiveSource[]>([]);

  const load = async () => {
    setError(undefined);
    try {
      const [workspaces, sessions] = await Promise.all([
        dshRpc<WorkspaceList>('workspace.list'),
        dshRpc<SessionList>('session.list'),
      ]);
      const grouped = groupProjects(workspaces ?? { items: [] }, sessions ?? { items: [] });
      setProjects(grouped);
      const first = grouped.find((project) => project.conversations.length > 0);
      setChosen((current) => current ?? (first ? { workspace: first.workspaceId, sessionId: first.conversations[0]!.sessionId } : undefined));
    } catch (reason) {
      setError(failureText(reason));
    }
  };
  useEffect(() => void load(), []);
  useEffect(() => {
    setServers([]);
    if (!chosen) return undefined;
    let live = true;
    dshRpc('server.files', { sessionId: chosen.sessionId }).then(
      (value) => live && setServers(chosenServers(value)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [chosen?.sessionId]);

  const sources: ArchiveSource[] = [{ key: LOCAL_SOURCE, name: '' }, ...servers];
  return (
    <section class="pane pane-wide archive-view" data-testid="archive-view">
      <PaneHeader title={t('archive.title')} description={t('archive.description')} />
      {error ? (
        <div class="archive-state">
          <Notice kind="error" testId="archive-view-error">{native(error)}</Notice>
          <Button kind="secondary" icon="refresh" onClick={() => void load()}>{t('archive.reload')}</Button>
        </div>
      ) : null}
      {projects ? (
        <label class="archive-pick">
          <span>{t('archive.conversation')}</span>
          <select
            value={chosen ? `${chosen.workspace}|${chosen.sessionId}` : ''}
            onChange={(event) => {
              const [workspace = '', sessionId = ''] = event.currentTarget.value.split('|');
              setChosen({ workspace, sessionId });
            }}
            data-testid="archive-conversation"
          >
            {projects.map((project) => (
              <optgroup key={project.workspaceId} label={project.title || project.path}>
                {project.conversations.map((conversation) => (
                  <option key={conversation.sessionId} value={`${project.workspaceId}|${conversation.sessionId}`}>
                    {conversation.title || t('chat.untitled')}
                  </option>
                ))}
              </optgroup>
            ))}
          </select>
        </label>
      ) : null}
      {projects && !chosen ? <p class="archive-empty">{t('archive.noConversation')}</p> : null}
      {chosen ? (
        <ArchivePane key={`${chosen.workspace}|${chosen.sessionId}`} context={chosen} sources={sources} calls={calls} save={save} />
      ) : null}
    </section>
  );
}
