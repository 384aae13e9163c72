// "用户记忆": the memory the cloud keeps for the account, and the local
// conversation memory that the assistant keeps on this computer only.
import { useEffect, useRef, useState } from 'preact/hooks';
import { cloudMemory, localMemory, LOCAL_MEMORY_CHANGED_EVENT, MEMORY_CHANGED_EVENT } from '../../bridge/knowledge';
import { failureText } from '../../bridge/native';
import { useT } from '../../i18n';
import { Button, Card, Field, IconButton, Notice, Switch } from '../../ui/controls';
import { ConfirmDialog } from '../../ui/confirm_dialog';
import { PaneHeader } from '../settings/common';
import {
  byteLength,
  changeConfirmed,
  MAX_LOCAL_CONTENT,
  MAX_LOCAL_TITLE,
  MEMORY_KINDS,
  readCloudMemory,
  readLocalMemory,
} from './memory_model';
import type { CloudMemory, LocalMemory, LocalMemoryItem } from './memory_model';

export function MemoryPane() {
  const t = useT();
  return (
    <section class="pane" data-testid="memory-pane">
      <PaneHeader title={t('memory.title')} description={t('memory.description')} />
      <CloudMemoryCard />
      <LocalMemoryCard />
    </section>
  );
}

type Ask = { title: string; text: string; yes: string; danger: boolean; run: () => Promise<void> };

// The cloud's refusals that mean no company account is signed in here.
const NOT_SIGNED_IN = ['读取云端记忆需要有效登录', '当前账号服务不支持云端记忆'];

function CloudMemoryCard() {
  const t = useT();
  const [memory, setMemory] = useState<CloudMemory | undefined>(undefined);
  const [readError, setReadError] = useState<string | undefined>(undefined);
  const [note, setNote] = useState<{ ok: boolean; text: string } | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [ask, setAsk] = useState<Ask | undefined>(undefined);
  const busyRef = useRef(false);

  const load = async () => {
    setReadError(undefined);
    try {
      const read = readCloudMemory(await cloudMemory('get'));
      setMemory(read);
      if (!read) setReadError(t('memory.cloud.readFailed'));
    } catch (reason) {
      setMemory(undefined);
      const text = failureText(reason);
      setReadError(NOT_SIGNED_IN.some((part) => text.includes(part)) ? t('memory.cloud.signIn') : t('memory.cloud.readFailed'));
    }
  };

  useEffect(() => {
    void load();
  }, []);

  // One change at a time; a change counts only when the cloud confirms it.
  const change = async (action: string, body: object, done: string, enabled?: boolean) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setNote(undefined);
    try {
      const reply = await cloudMemory(action, body);
      if (!changeConfirmed(reply, enabled)) throw new Error('unconfirmed');
      window.dispatchEvent(new CustomEvent(MEMORY_CHANGED_EVENT, { detail: { action } }));
      setNote({ ok: true, text: done });
    } catch {
      setNote({ ok: false, text: t('memory.unconfirmed') });
    } finally {
      busyRef.current = false;
      setBusy(false);
      await load();
    }
  };

  const kindName = (kind: string) => ((MEMORY_KINDS as readonly string[]).includes(kind) ? t(`memory.kind.${kind}`) : kind);

  return (
    <Card
      title={t('memory.cloud.title')}
      description={t('memory.cloud.description')}
      testId="cloud-memory"
      actions={
        <Button kind="secondary" icon="refresh" onClick={() => void load()} disabled={busy}>
          {t('memory.refresh')}
        </Button>
      }
    >
      {readError ? <Notice kind={memory ? 'error' : 'warning'} testId="cloud-memory-error">{readError}</Notice> : null}
      {note ? <Notice kind={note.ok ? 'success' : 'error'} testId="cloud-memory-note">{note.text}</Notice> : null}
      {memory ? (
        <>
          <div class="st-row">
            <div class="st-row-main">
              <div class="st-row-text">
                <span class="st-row-label">{t('memory.cloud.enabled')}</span>
                <span class="st-row-description">{t('memory.cloud.enabledHint')}</span>
              </div>
              <div class="st-row-control">
                <Switch
                  checked={memory.enabled}
                  disabled={busy}
                  label={t('memory.cloud.enabled')}
                  onChange={(enabled) =>
                    setAsk({
                      title: t(enabled ? 'memory.cloud.enableTitle' : 'memory.cloud.disableTitle'),
                      text: t(enabled ? 'memory.cloud.enableText' : 'memory.cloud.disableText'),
                      yes: t(enabled ? 'memory.enable' : 'memory.disable'),
                      danger: false,
                      run: () => change('setEnabled', { enabled }, t('memory.cloud.settingDone'), enabled),
                    })
                  }
                />
              </div>
            </div>
          </div>
          <ProfileLists memory={memory} />
          {memory.memories.length === 0 ? (
            <p class="kb-muted">{t('memory.cloud.none')}</p>
          ) : (
            <ul class="mem-list" data-testid="cloud-memory-list">
              {memory.memories.map((record) => (
                <li key={record.id} class="mem-item">
                  <span class="mem-kind">{kindName(record.kind)}</span>
                  <span class="mem-text selectable">{record.shown}</span>
                  <IconButton
                    icon="trash"
                    danger
                    disabled={busy}
                    label={t('memory.delete')}
                    onClick={() =>
                      setAsk({
                        title: t('memory.cloud.deleteTitle'),
                        text: record.shown,
                        yes: t('memory.delete'),
                        danger: true,
                        run: () => change('delete', { id: record.id }, t('memory.cloud.deleted')),
                      })
                    }
                  />
                </li>
              ))}
            </ul>
          )}
          <div class="kb-row">
            <Button
              kind="danger"
              icon="trash"
              disabled={busy}
              onClick={() =>
                setAsk({
                  title: t('memory.cloud.resetTitle'),
                  text: t('memory.cloud.resetText'),
                  yes: t('memory.reset'),
                  danger: true,
                  run: () => change('reset', {}, t('memory.cloud.cleared')),
                })
              }
            >
              {t('memory.reset')}
            </Button>
          </div>
        </>
      ) : null}
      {ask ? <AskDialog ask={ask} onDone={() => setAsk(undefined)} /> : null}
    </Card>
  );
}

function AskDialog(props: { ask: Ask; onDone: () => void }) {
  const t = useT();
  return (
    <ConfirmDialog
      title={props.ask.title}
      no={t('common.cancel')}
      yes={props.ask.yes}
      yesKind={props.ask.danger ? 'danger' : 'primary'}
      testId="memory-confirm"
      onAnswer={(yes) => {
        props.onDone();
        if (yes) void props.ask.run();
      }}
    >
      <p class="selectable">{props.ask.text}</p>
    </ConfirmDialog>
  );
}

function ProfileLists(props: { memory: CloudMemory }) {
  const t = useT();
  const lists: [string, string[]][] = [
    ['memory.profile.topics', props.memory.topics],
    ['memory.profile.preferences', props.memory.preferences],
    ['memory.profile.habits', props.memory.habits],
  ];
  if (lists.every(([, list]) => list.length === 0)) return null;
  return (
    <div class="mem-profile" data-testid="cloud-memory-profile">
      {lists.map(([label, list]) =>
        list.length ? (
          <div key={label} class="mem-profile-row">
            <span class="kb-label">{t(label)}</span>
            <span class="mem-tags">
              {list.map((entry) => (
                <span key={entry} class="mem-tag">
                  {entry}
                </span>
              ))}
            </span>
          </div>
        ) : null,
      )}
    </div>
  );
}

type Scope = { scope: 'account' } | { scope: 'project'; projectId: string };
const scopeBody = (scope: Scope) => (scope.scope === 'project' ? { scope: 'project', projectId: scope.projectId } : { scope: 'account' });

function LocalMemoryCard() {
  const t = useT();
  const [memory, setMemory] = useState<LocalMemory | undefined>(undefined);
  const [scope, setScope] = useState<Scope>({ scope: 'account' });
  const [readError, setReadError] = useState<string | undefined>(undefined);
  const [note, setNote] = useState<{ ok: boolean; text: string } | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [ask, setAsk] = useState<Ask | undefined>(undefined);
  const [editing, setEditing] = useState<{ item?: LocalMemoryItem; title: string; content: string } | undefined>(undefined);
  const busyRef = useRef(false);

  const load = async (action: 'state' | 'list', from: Scope) => {
    setReadError(undefined);
    try {
      const read = readLocalMemory(await localMemory(action, action === 'state' ? {} : scopeBody(from)));
      setMemory(read);
      if (!read) setReadError(t('memory.local.readFailed'));
    } catch {
      setMemory(undefined);
      setReadError(t('memory.local.readFailed'));
    }
  };

  useEffect(() => {
    void load('state', { scope: 'account' });
  }, []);

  // Every change carries the generation it was read at (and an entry's
  // revision), so that a change made elsewhere meanwhile is refused.
  const change = async (action: string, body: object, done: string, enabled?: boolean) => {
    if (busyRef.current || !memory) return;
    busyRef.current = true;
    setBusy(true);
    setNote(undefined);
    try {
      const reply = await localMemory(action, { ...body, generation: memory.generation });
      if (!changeConfirmed(reply, enabled)) throw new Error('unconfirmed');
      window.dispatchEvent(new CustomEvent(LOCAL_MEMORY_CHANGED_EVENT, { detail: { action } }));
      setNote({ ok: true, text: done });
      setEditing(undefined);
    } catch {
      setNote({ ok: false, text: t('memory.unconfirmed') });
    } finally {
      busyRef.current = false;
      setBusy(false);
      await load('list', scope);
    }
  };

  const pickScope = (value: string) => {
    const next: Scope = value === '' ? { scope: 'account' } : { scope: 'project', projectId: value };
    setScope(next);
    setEditing(undefined);
    void load('list', next);
  };

  const titleTooLong = editing ? byteLength(editing.title) > MAX_LOCAL_TITLE : false;
  const contentTooLong = editing ? byteLength(editing.content) > MAX_LOCAL_CONTENT : false;
  const shownItems = memory
    ? memory.items.filter((item) => (scope.scope === 'account' ? item.scope === 'account' : item.projectId === scope.projectId))
    : [];

  return (
    <Card
      title={t('memory.local.title')}
      description={t('memory.local.description')}
      testId="local-memory"
      actions={
        <Button kind="secondary" icon="refresh" disabled={busy} onClick={() => void load('list', scope)}>
          {t('memory.refresh')}
        </Button>
      }
    >
      <span class="mem-badge" data-testid="local-memory-badge">
        {t('memory.local.deviceOnly')}
      </span>
      {readError ? <Notice kind="warning" testId="local-memory-error">{readError}</Notice> : null}
      {note ? <Notice kind={note.ok ? 'success' : 'error'} testId="local-memory-note">{note.text}</Notice> : null}
      {memory ? (
        <>
          <div class="st-row">
            <div class="st-row-main">
              <div class="st-row-text">
                <span class="st-row-label">{t('memory.local.enabled')}</span>
              </div>
              <div class="st-row-control">
                <Switch
                  checked={memory.enabled}
                  disabled={busy}
                  label={t('memory.local.enabled')}
                  onChange={(enabled) =>
                    setAsk({
                      title: t(enabled ? 'memory.local.enableTitle' : 'memory.local.disableTitle'),
                      text: t(enabled ? 'memory.local.enableText' : 'memory.local.disableText'),
                      yes: t(enabled ? 'memory.enable' : 'memory.disable'),
                      danger: false,
                      run: () => change('setEnabled', { scope: 'account', enabled }, t('memory.settingDone'), enabled),
                    })
                  }
                />
              </div>
            </div>
          </div>
          <label class="field">
            <span class="field-label">{t('memory.local.scope')}</span>
            <select
              data-testid="local-memory-scope"
              value={scope.scope === 'project' ? scope.projectId : ''}
              onChange={(event) => pickScope((event.target as HTMLSelectElement).value)}
            >
              <option value="">{t('memory.local.scopeAccount')}</option>
              {memory.projects.map((project) => (
                <option key={project.id} value={project.id}>
                  {project.title || project.id}
                </option>
              ))}
            </select>
          </label>
          {shownItems.length === 0 ? (
            <p class="kb-muted">{t('memory.local.none')}</p>
          ) : (
            <ul class="mem-list" data-testid="local-memory-list">
              {shownItems.map((item) => (
                <li key={item.id} class="mem-item">
                  <span class="mem-text selectable">
                    <strong>{item.title}</strong> {item.content}
                  </span>
                  <IconButton icon="pencil" label={t('memory.edit')} disabled={busy} onClick={() => setEditing({ item, title: item.title, content: item.content })} />
                  <IconButton
                    icon="trash"
                    danger
                    disabled={busy}
                    label={t('memory.delete')}
                    onClick={() =>
                      setAsk({
                        title: t('memory.local.deleteTitle'),
                        text: item.title,
                        yes: t('memory.delete'),
                        danger: true,
                        run: () => change('delete', { ...scopeBody(scope), id: item.id, revision: item.revision }, t('memory.local.deleted')),
                      })
                    }
                  />
                </li>
              ))}
            </ul>
          )}
          {editing ? (
            <form
              class="mem-edit"
              data-testid="local-memory-edit"
              onSubmit={(event) => {
                event.preventDefault();
                if (titleTooLong || contentTooLong || !editing.title.trim()) return;
                const body: Record<string, unknown> = { ...scopeBody(scope), title: editing.title, content: editing.content };
                if (editing.item) {
                  body.id = editing.item.id;
                  body.revision = editing.item.revision;
                }
                void change('save', body, t('memory.local.saved'));
              }}
            >
              <Field label={t('memory.local.entryTitle')} error={titleTooLong ? t('memory.local.titleTooLong') : undefined}>
                <input value={editing.title} onInput={(event) => setEditing({ ...editing, title: (event.target as HTMLInputElement).value })} />
              </Field>
              <Field label={t('memory.local.entryContent')} error={contentTooLong ? t('memory.local.contentTooLong') : undefined}>
                <textarea rows={4} value={editing.content} onInput={(event) => setEditing({ ...editing, content: (event.target as HTMLTextAreaElement).value })} />
              </Field>
              <div class="kb-row">
                <Button type="submit" busy={busy} disabled={titleTooLong || contentTooLong || !editing.title.trim()}>
                  {t('common.save')}
                </Button>
                <Button kind="secondary" onClick={() => setEditing(undefined)}>
                  {t('common.cancel')}
                </Button>
              </div>
            </form>
          ) : (
            <div class="kb-row">
              <Button kind="secondary" icon="plus" disabled={busy} onClick={() => setEditing({ title: '', content: '' })}>
                {t('memory.local.add')}
              </Button>
              <Button
                kind="danger"
                icon="trash"
                disabled={busy}
                onClick={() =>
                  setAsk({
                    title: t('memory.local.resetTitle'),
                    text: t('memory.local.resetText'),
                    yes: t('memory.reset'),
                    danger: true,
                    run: () => change('reset', scopeBody(scope), t('memory.local.cleared')),
                  })
                }
              >
                {t('memory.reset')}
              </Button>
            </div>
          )}
        </>
      ) : null}
      {ask ? <AskDialog ask={ask} onDone={() => setAsk(undefined)} /> : null}
    </Card>
  );
}
