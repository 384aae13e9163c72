// "工具连接": the user's own MCP tool connections. Every change sends the whole
// list; the native side checks it and either keeps it or answers why not.
import { useState } from 'preact/hooks';
import { failureText } from '../bridge/native';
import type { McpServer } from '../bridge/types';
import { restartAgent, useAppData } from '../app/app_data';
import { useT } from '../i18n';
import { ConfirmDialog } from '../ui/confirm_dialog';
import { Button, Card, IconButton, Notice, Switch } from '../ui/controls';
import { Icon } from '../ui/icons';
import { PaneHeader, PaneWaiting, useFlash } from './settings/common';
import { ToolEditor } from './settings/ToolEditor';
import type { EditorProblem } from './settings/ToolEditor';
import {
  checkMcpServer,
  draftFromServer,
  isEnabled,
  mcpSummary,
  removeAt,
  replaceAt,
  serverFromDraft,
  TRANSPORT_HTTP,
} from './settings/logic';
import type { McpDraft } from './settings/logic';

interface Editing {
  // Position in the list, or null for a new entry.
  index: number | null;
  draft: McpDraft;
}

export function ToolsPane() {
  const t = useT();
  const data = useAppData();
  if (!data.settings) {
    return <PaneWaiting title={t('settings.tools.title')} description={t('settings.tools.description')} loaded={data.loaded} />;
  }
  return <ToolsContent servers={data.settings.mcpServers} />;
}

function ToolsContent(props: { servers: McpServer[] }) {
  const t = useT();
  const { saveSettings } = useAppData();
  const servers = props.servers;
  const [editing, setEditing] = useState<Editing | undefined>(undefined);
  const [problem, setProblem] = useState<EditorProblem | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [listError, setListError] = useState<string | undefined>(undefined);
  const [removing, setRemoving] = useState<number | undefined>(undefined);
  const [done, setDone] = useFlash();

  const send = async (list: McpServer[]) => {
    await saveSettings({ mcpServers: list });
    setDone(t('settings.tools.saved'));
    restartAgent();
  };

  const open = (index: number | null) => {
    setEditing({ index, draft: draftFromServer(index === null ? undefined : servers[index]) });
    setProblem(undefined);
    setListError(undefined);
    setDone(undefined);
  };

  const saveEdit = async () => {
    if (!editing) return;
    const original = editing.index === null ? undefined : servers[editing.index];
    const built = serverFromDraft(editing.draft, original);
    if (!built.ok) {
      const text =
        built.problem === 'format'
          ? t('settings.tools.envFormat', { line: built.line })
          : t('settings.tools.envDuplicate', { line: built.line, name: built.name ?? '' });
      setProblem({ field: 'env', text });
      return;
    }
    const others = servers.filter((_, at) => at !== editing.index).map((server) => server.name);
    const early = checkMcpServer(built.server, others);
    if (early) {
      setProblem(early);
      return;
    }
    const list = editing.index === null ? [...servers, built.server] : replaceAt(servers, editing.index, built.server);
    setBusy(true);
    setProblem(undefined);
    try {
      await send(list);
      setEditing(undefined);
    } catch (reason) {
      // The user's edit stays in the form; the native text says what to change.
      setProblem({ text: failureText(reason) });
    } finally {
      setBusy(false);
    }
  };

  const changeList = async (list: McpServer[]) => {
    setBusy(true);
    setListError(undefined);
    setDone(undefined);
    try {
      await send(list);
    } catch (reason) {
      setListError(failureText(reason));
    } finally {
      setBusy(false);
    }
  };

  const removingServer = removing === undefined ? undefined : servers[removing];

  return (
    <section class="pane" data-testid="tools-pane">
      <PaneHeader title={t('settings.tools.title')} description={t('settings.tools.description')} />
      <Notice kind="info" testId="tools-restart-hint">
        {t('settings.tools.restartHint')}
      </Notice>
      {editing ? (
        <ToolEditor
          isNew={editing.index === null}
          draft={editing.draft}
          onDraft={(draft) => {
            setEditing({ ...editing, draft });
            // A field's early check goes once the user changes the form; the
            // native answer stays until the next save.
            if (problem?.field) setProblem(undefined);
          }}
          problem={problem}
          busy={busy}
          onSave={() => void saveEdit()}
          onCancel={() => {
            setEditing(undefined);
            setProblem(undefined);
          }}
        />
      ) : (
        <Card
          title={t('settings.tools.listTitle')}
          description={
            servers.length > 0
              ? t('settings.tools.count', { on: servers.filter(isEnabled).length, total: servers.length })
              : undefined
          }
          testId="tools-list"
          actions={
            servers.length > 0 ? (
              <Button kind="secondary" icon="plus" disabled={busy} onClick={() => open(null)}>
                {t('settings.tools.add')}
              </Button>
            ) : null
          }
        >
          {listError ? <Notice kind="error" testId="tools-list-error">{listError}</Notice> : null}
          {done ? <Notice kind="success">{done}</Notice> : null}
          {servers.length === 0 ? (
            <div class="st-empty">
              <span class="st-empty-icon" aria-hidden="true">
                <Icon name="plug" size={22} />
              </span>
              <div class="st-empty-title">{t('settings.tools.empty')}</div>
              <div class="st-empty-text">{t('settings.tools.emptyHint')}</div>
              <Button icon="plus" onClick={() => open(null)}>
                {t('settings.tools.add')}
              </Button>
            </div>
          ) : (
            <ul class="st-tools">
              {servers.map((server, index) => (
                <ToolRow
                  key={`${index}:${server.name}`}
                  server={server}
                  busy={busy}
                  onToggle={(enabled) => void changeList(replaceAt(servers, index, { ...server, enabled }))}
                  onEdit={() => open(index)}
                  onRemove={() => setRemoving(index)}
                />
              ))}
            </ul>
          )}
        </Card>
      )}
      {removingServer && removing !== undefined ? (
        <ConfirmDialog
          title={t('settings.tools.removeTitle')}
          no={t('common.cancel')}
          yes={t('settings.tools.removeConfirm')}
          yesKind="danger"
          onAnswer={(yes) => {
            setRemoving(undefined);
            if (yes) void changeList(removeAt(servers, removing));
          }}
        >
          <p>{t('settings.tools.removeBody', { name: removingServer.name })}</p>
        </ConfirmDialog>
      ) : null}
    </section>
  );
}

function ToolRow(props: {
  server: McpServer;
  busy: boolean;
  onToggle: (enabled: boolean) => void;
  onEdit: () => void;
  onRemove: () => void;
}) {
  const t = useT();
  const { server } = props;
  const enabled = isEnabled(server);
  const http = server.transport === TRANSPORT_HTTP;
  const summary = mcpSummary(server);
  return (
    <li class={enabled ? 'st-tool' : 'st-tool is-off'} data-testid="tool-row">
      <span class="st-tool-icon" aria-hidden="true">
        <Icon name={http ? 'external' : 'plug'} size={18} />
      </span>
      <div class="st-tool-main">
        <div class="st-tool-title">
          <span class="st-tool-name">{server.name}</span>
          <span class="st-badge">{http ? t('settings.tools.http') : t('settings.tools.stdio')}</span>
          {enabled ? null : <span class="st-badge st-badge-muted">{t('settings.tools.off')}</span>}
        </div>
        <div class="st-tool-summary st-mono" data-tip={summary}>
          {summary}
        </div>
      </div>
      <div class="st-tool-actions">
        <Switch
          checked={enabled}
          label={t('settings.tools.toggle', { name: server.name })}
          disabled={props.busy}
          onChange={props.onToggle}
        />
        <IconButton icon="pencil" label={t('settings.tools.edit', { name: server.name })} disabled={props.busy} onClick={props.onEdit} />
        <IconButton icon="trash" danger label={t('settings.tools.remove', { name: server.name })} disabled={props.busy} onClick={props.onRemove} />
      </div>
    </li>
  );
}

