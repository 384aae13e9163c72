// "对话": the projects and their conversations on the left, and the area
// that the agent's own view covers while the agent runs. Until then the area
// shows the agent's start, or why it failed.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { dshBounds, dshFocusComposer, dshNewSession, dshOpenSession, dshRpc, sessionDelete, sessionExport, ZERO_RECT } from '../bridge/dsh';
import type { DshStatus, KnowledgeStatus, Rect } from '../bridge/dsh';
import { pickFolder } from '../bridge/api';
import { failureText } from '../bridge/native';
import { useAppData } from '../app/app_data';
import { setScreenDetail } from '../app/screen_detail';
import { useLanguage, useNativeText, useT } from '../i18n';
import { ConfirmDialog } from '../ui/confirm_dialog';
import { Button, Field, IconButton, Modal, Notice } from '../ui/controls';
import { Icon } from '../ui/icons';
import { largestFree, overlayBoxes, watchOverlays } from '../ui/overlay';
import { Menu } from '../ui/menu';
import { findConversation, reusableConversation } from './chat/projects';
import type { Conversation, Project } from './chat/projects';
import { phaseText } from './chat/phase';
import { NewestOnly } from './chat/schedule';
import { useAgent } from './chat/use_agent';
import { ArchiveDialog } from './archive/ArchiveView';

interface Placement {
  rect: Rect;
  visible: boolean;
}

// The agent view's rectangle follows the chat area on every layout change;
// it shows only while the agent runs, steps out of what overlays cover (the
// largest part of the area left free), and gets the zero rectangle when the
// chat view closes.
function useAgentBounds(area: { current: HTMLElement | null }, show: boolean) {
  const sender = useMemo(() => new NewestOnly<Placement>((placement) => dshBounds(placement.rect, placement.visible)), []);
  const showing = useRef(show);
  showing.current = show;
  const measure = () => {
    const node = area.current;
    if (!node) return;
    const box = node.getBoundingClientRect();
    const whole = { x: box.left, y: box.top, width: box.width, height: box.height };
    const free = largestFree(whole, overlayBoxes());
    sender.push({ rect: free ?? whole, visible: showing.current && free !== undefined });
  };
  useEffect(measure, [show]);
  useEffect(() => {
    const node = area.current;
    const observer = new ResizeObserver(measure);
    if (node) observer.observe(node);
    observer.observe(document.documentElement);
    window.addEventListener('resize', measure);
    const unwatch = watchOverlays(measure);
    return () => {
      unwatch();
      observer.disconnect();
      window.removeEventListener('resize', measure);
      sender.push({ rect: ZERO_RECT, visible: false });
    };
  }, []);
}

type Dialog =
  | { kind: 'delete'; conversation: Conversation }
  | { kind: 'rename'; project: Project }
  | { kind: 'remove'; project: Project };

interface Flash {
  kind: 'success' | 'error';
  text: string;
}

// `opening`: a conversation another pane made, which the view opens on.
export function ChatPane(props: { opening?: string | undefined } = {}) {
  const t = useT();
  const native = useNativeText();
  const language = useLanguage();
  const data = useAppData();
  const agent = useAgent(data.status.user.id, language);
  const area = useRef<HTMLDivElement>(null);
  const [dialog, setDialog] = useState<Dialog | undefined>(undefined);
  const [flash, setFlash] = useState<Flash | undefined>(undefined);
  const [logShown, setLogShown] = useState(false);
  // The open conversation's analysis results, over the view.
  const [results, setResults] = useState(false);
  const status = agent.status;
  const running = status?.state === 'running';
  useAgentBounds(area, running);

  const { projects, current, setCurrent } = agent;
  const shown = findConversation(projects ?? [], current);
  const say = (kind: Flash['kind'], text: string) => setFlash({ kind, text });

  // Without an open conversation, the newest one of the list is opened.
  // (A conversation just created may not be listed yet: it stays chosen.)
  useEffect(() => {
    if (!running || !projects || current) return;
    const newest = projects.flatMap((project) => project.conversations).sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : -1))[0];
    if (!newest) return;
    setCurrent(newest.sessionId);
    void dshOpenSession(newest.sessionId).catch(() => undefined);
  }, [running, projects, current]);

  useEffect(() => {
    const state = status?.state ?? 'stopped';
    const parts = [t('guide.context.state', { state })];
    if (shown) parts.push(t('guide.context.conversation', { title: shown.conversation.title || t('chat.untitled') }));
    setScreenDetail(parts.join(' '));
    return () => setScreenDetail('');
  }, [status?.state, shown?.conversation.title, t]);

  useEffect(() => {
    if (!flash) return undefined;
    const timer = setTimeout(() => setFlash(undefined), 8000);
    return () => clearTimeout(timer);
  }, [flash]);

  // `composer`: the keyboard goes to the conversation's composer once it is
  // asked for, as in a conversation just made.
  const open = (sessionId: string, composer = false) => {
    setCurrent(sessionId);
    void dshOpenSession(sessionId)
      .then(() => (composer ? dshFocusComposer() : undefined))
      .catch((reason: unknown) => say('error', t('chat.failed', { msg: native(failureText(reason)) })));
  };

  useEffect(() => {
    if (!props.opening) return;
    open(props.opening, true);
    void agent.refreshLists().catch(() => undefined);
  }, [props.opening]);

  const newConversation = async (project: Project | undefined) => {
    if (!project) return;
    const blank = reusableConversation(project);
    if (blank) {
      open(blank.sessionId, true);
      return;
    }
    try {
      const id = await dshNewSession(project.workspaceId);
      setCurrent(id);
      await agent.refreshLists().catch(() => undefined);
    } catch (reason) {
      say('error', t('chat.newFailed', { msg: native(failureText(reason)) }));
    }
  };

  const exportConversation = async (conversation: Conversation) => {
    try {
      const path = await sessionExport(conversation.sessionId);
      if (path !== null) say('success', t('chat.exported', { path }));
    } catch (reason) {
      say('error', t('chat.exportFailed', { msg: native(failureText(reason)) }));
    }
  };

  const rpcThenRefresh = async (method: string, payload: Record<string, unknown>) => {
    try {
      await dshRpc(method, payload);
      await agent.refreshLists().catch(() => undefined);
      return true;
    } catch (reason) {
      say('error', t('chat.failed', { msg: native(failureText(reason)) }));
      return false;
    }
  };

  const archive = async (conversation: Conversation) => {
    if (await rpcThenRefresh('workspace.archiveSession', { sessionId: conversation.sessionId })) {
      if (conversation.sessionId === current) setCurrent(null);
    }
  };

  const remove = async (conversation: Conversation) => {
    setDialog(undefined);
    try {
      await sessionDelete(conversation.sessionId);
      say('success', t('chat.deleted'));
      // The list first: the newest conversation left is opened in its place.
      await agent.refreshLists().catch(() => undefined);
      if (conversation.sessionId === current) setCurrent(null);
    } catch (reason) {
      say('error', t('chat.deleteFailed', { msg: native(failureText(reason)) }));
    }
  };

  const addProject = async () => {
    try {
      const path = await pickFolder();
      if (path) await rpcThenRefresh('workspace.create', { path });
    } catch (reason) {
      say('error', t('chat.failed', { msg: native(failureText(reason)) }));
    }
  };

  return (
    <div class="chat" data-testid="chat">
      <aside class="chat-side" aria-label={t('chat.projects')}>
        <div class="chat-side-head">
          <span class="chat-side-title">{t('chat.projects')}</span>
          <IconButton icon="plus" label={t('chat.addProject')} onClick={() => void addProject()} disabled={!running} />
        </div>
        <div class="chat-side-list" data-testid="chat-projects">
          {running && projects && projects.length === 0 ? (
            <div class="chat-side-empty">
              <strong>{t('chat.noProjects')}</strong>
              <span>{t('chat.noProjectsHint')}</span>
            </div>
          ) : null}
          {/* Known projects stay listed while the agent is away; they act again once it runs. */}
          {(projects ?? []).map((project) => (
            <ProjectGroup
              key={project.workspaceId}
              project={project}
              idle={!running}
              current={current}
              onOpen={open}
              onNew={() => void newConversation(project)}
              onRename={() => setDialog({ kind: 'rename', project })}
              onRemove={() => setDialog({ kind: 'remove', project })}
              onExport={(c) => void exportConversation(c)}
              onArchive={(c) => void archive(c)}
              onDelete={(c) => setDialog({ kind: 'delete', conversation: c })}
            />
          ))}
        </div>
      </aside>
      <section class="chat-main">
        <header class="chat-head">
          <div class="chat-head-title">
            <Icon name="chat" size={18} />
            <span class="chat-head-name" data-testid="chat-title">
              {shown ? shown.conversation.title || t('chat.untitled') : t('nav.chat')}
            </span>
            {shown ? <span class="chat-head-project">{shown.project.title}</span> : null}
          </div>
          <div class="chat-head-badges">
            <Badges knowledge={agent.knowledge} servers={agent.servers} />
          </div>
          {running && shown ? (
            <IconButton icon="archive" label={t('archive.open')} onClick={() => setResults(true)} class="chat-results" />
          ) : null}
          {running && shown ? (
            <ConversationMenu
              label={t('chat.conversationMenu')}
              testId="chat-menu"
              onNew={() => void newConversation(shown.project)}
              onExport={() => void exportConversation(shown.conversation)}
              onArchive={() => void archive(shown.conversation)}
              onDelete={() => setDialog({ kind: 'delete', conversation: shown.conversation })}
            />
          ) : null}
        </header>
        {flash ? (
          <div class="chat-flash" data-testid="chat-flash">
            <Notice kind={flash.kind}>{flash.text}</Notice>
          </div>
        ) : null}
        <div class="chat-area" ref={area} data-testid="chat-area" data-state={status?.state ?? 'loading'}>
          {running ? (
            shown ? null : (
              <div class="chat-empty">
                <strong>{t('chat.noConversation')}</strong>
                <span>{t('chat.noConversationHint')}</span>
              </div>
            )
          ) : (
            <AgentState
              status={status}
              startError={agent.startError}
              stoppedUnexpectedly={agent.stoppedUnexpectedly}
              logShown={logShown}
              onToggleLog={() => setLogShown(!logShown)}
              onRetry={agent.start}
            />
          )}
        </div>
      </section>
      {results && running && shown ? (
        <ArchiveDialog
          sessionId={shown.conversation.sessionId}
          workspace={shown.project.workspaceId}
          servers={agent.servers}
          onClose={() => setResults(false)}
        />
      ) : null}
      {dialog?.kind === 'delete' ? (
        <ConfirmDialog
          title={t('chat.delete')}
          testId="chat-delete-dialog"
          no={t('common.cancel')}
          yes={t('chat.delete')}
          yesKind="danger"
          onAnswer={(yes) => (yes ? void remove(dialog.conversation) : setDialog(undefined))}
        >
          <p class="selectable">{t('chat.deleteConfirm', { title: dialog.conversation.title || t('chat.untitled') })}</p>
        </ConfirmDialog>
      ) : null}
      {dialog?.kind === 'remove' ? (
        <ConfirmDialog
          title={t('chat.removeProject')}
          testId="chat-remove-dialog"
          no={t('common.cancel')}
          yes={t('chat.remove')}
          yesKind="danger"
          onAnswer={(yes) => {
            setDialog(undefined);
            if (yes) void rpcThenRefresh('workspace.delete', { workspaceId: dialog.project.workspaceId });
          }}
        >
          <p class="selectable">{t('chat.removeProjectConfirm', { title: dialog.project.title })}</p>
        </ConfirmDialog>
      ) : null}
      {dialog?.kind === 'rename' ? (
        <RenameDialog
          project={dialog.project}
          onClose={() => setDialog(undefined)}
          onSave={(title) => {
            setDialog(undefined);
            void rpcThenRefresh('workspace.rename', { workspaceId: dialog.project.workspaceId, title });
          }}
        />
      ) : null}
    </div>
  );
}

function Badges(props: { knowledge: KnowledgeStatus | undefined; servers: unknown }) {
  const t = useT();
  const names = Array.isArray(props.servers)
    ? props.servers
        .map((entry: unknown) =>
          typeof entry === 'string' ? entry : entry && typeof entry === 'object' ? (entry as { name?: unknown }).name : undefined,
        )
        .filter((name): name is string => typeof name === 'string' && name !== '')
    : [];
  return (
    <>
      {props.knowledge?.enabled ? (
        <span class="chat-badge" data-testid="chat-knowledge">
          {t('chat.knowledge', { status: props.knowledge.status ?? '' })}
        </span>
      ) : null}
      {names.length > 0 ? (
        <span class="chat-badge" data-testid="chat-servers">
          {t('chat.servers', { names: names.join(t('chat.serversJoin')) })}
        </span>
      ) : null}
    </>
  );
}

function AgentState(props: {
  status: DshStatus | undefined;
  startError: string | undefined;
  stoppedUnexpectedly: boolean;
  logShown: boolean;
  onToggleLog: () => void;
  onRetry: () => void;
}) {
  const t = useT();
  const native = useNativeText();
  const { status } = props;
  const failed = status?.state === 'error' || props.startError !== undefined;
  if (failed) {
    const log = status?.log ?? [];
    // A refused start is a start that failed, whatever ran before it.
    const stopped = props.stoppedUnexpectedly && props.startError === undefined;
    return (
      <div class="chat-state chat-state-error" data-testid="chat-error">
        <Icon name="alert" size={28} />
        <strong class="chat-state-title" data-testid="chat-error-title">
          {t(stopped ? 'chat.stopped.title' : 'chat.error.title')}
        </strong>
        <span class="chat-state-detail selectable" data-testid="chat-error-text">
          {native(props.startError ?? status?.error ?? '')}
        </span>
        <div class="chat-state-actions">
          <Button onClick={props.onRetry} icon="refresh">
            {t(stopped ? 'chat.restart' : 'chat.retry')}
          </Button>
          <Button kind="secondary" onClick={props.onToggleLog}>{t(props.logShown ? 'chat.hideLog' : 'chat.showLog')}</Button>
        </div>
        {props.logShown ? (
          <pre class="chat-log selectable" data-testid="chat-log">{log.length > 0 ? log.join('\n') : t('chat.logEmpty')}</pre>
        ) : null}
      </div>
    );
  }
  const phase = phaseText(status, t);
  const progress = status?.progress;
  const share =
    progress?.phase === 'verifying' && typeof progress.completed === 'number' && typeof progress.total === 'number' && progress.total > 0
      ? Math.min(1, progress.completed / progress.total)
      : undefined;
  return (
    <div class="chat-state" data-testid="chat-starting">
      {status?.state === 'stopped' ? <Icon name="chat" size={28} /> : <span class="spinner spinner-large" aria-hidden="true" />}
      <strong class="chat-state-title" data-testid="chat-phase">{phase.title}</strong>
      {phase.detail ? <span class="chat-state-detail" data-testid="chat-phase-detail">{phase.detail}</span> : null}
      {share !== undefined ? (
        <div class="chat-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(share * 100)}>
          <div class="chat-progress-bar" style={{ width: `${share * 100}%` }} />
        </div>
      ) : null}
      {status?.state === 'stopped' ? (
        <Button onClick={props.onRetry}>{t('chat.start')}</Button>
      ) : (
        <span class="chat-state-hint">{t('chat.phase.hint')}</span>
      )}
    </div>
  );
}

function ProjectGroup(props: {
  project: Project;
  // The agent does not run: conversations can be chosen, nothing changed.
  idle: boolean;
  current: string | null;
  onOpen: (sessionId: string) => void;
  onNew: () => void;
  onRename: () => void;
  onRemove: () => void;
  onExport: (conversation: Conversation) => void;
  onArchive: (conversation: Conversation) => void;
  onDelete: (conversation: Conversation) => void;
}) {
  const t = useT();
  const { project } = props;
  return (
    <div class="chat-project" data-project={project.workspaceId}>
      <div class="chat-project-head">
        <Icon name="folder" size={16} />
        <span class="chat-project-title" data-tip={project.path}>{project.title}</span>
        <IconButton icon="plus" label={t('chat.newIn', { project: project.title })} onClick={props.onNew} disabled={props.idle} />
        {props.idle ? null : (
          <Menu
            label={t('chat.projectMenu', { project: project.title })}
            items={[
              { label: t('chat.renameProject'), icon: 'pencil', run: props.onRename },
              { label: t('chat.removeProject'), icon: 'trash', run: props.onRemove, danger: true },
            ]}
          />
        )}
      </div>
      {project.conversations.length === 0 ? <div class="chat-none">{t('chat.noConversations')}</div> : null}
      {project.conversations.map((conversation) => (
        <div
          key={conversation.sessionId}
          class={conversation.sessionId === props.current ? 'chat-conversation is-active' : 'chat-conversation'}
          data-session={conversation.sessionId}
        >
          <button
            type="button"
            class="chat-conversation-open"
            aria-current={conversation.sessionId === props.current ? 'true' : undefined}
            onClick={() => props.onOpen(conversation.sessionId)}
          >
            {conversation.title || t('chat.untitled')}
          </button>
          {props.idle ? null : (
            <ConversationMenu
              label={t('chat.conversationMenu')}
              onNew={props.onNew}
              onExport={() => props.onExport(conversation)}
              onArchive={() => props.onArchive(conversation)}
              onDelete={() => props.onDelete(conversation)}
            />
          )}
        </div>
      ))}
    </div>
  );
}

function ConversationMenu(props: {
  label: string;
  testId?: string;
  onNew: () => void;
  onExport: () => void;
  onArchive: () => void;
  onDelete: () => void;
}) {
  const t = useT();
  return (
    <Menu
      label={props.label}
      testId={props.testId}
      items={[
        { label: t('chat.menu.new'), icon: 'plus', run: props.onNew },
        { label: t('chat.menu.export'), icon: 'share', run: props.onExport },
        { label: t('chat.menu.archive'), icon: 'archive', run: props.onArchive },
        { label: t('chat.menu.delete'), icon: 'trash', run: props.onDelete, danger: true },
      ]}
    />
  );
}

function RenameDialog(props: { project: Project; onClose: () => void; onSave: (title: string) => void }) {
  const t = useT();
  const [title, setTitle] = useState(props.project.title);
  const usable = title.trim() !== '';
  return (
    <Modal
      title={t('chat.renameProject')}
      onClose={props.onClose}
      testId="chat-rename-dialog"
      actions={
        <>
          <Button kind="secondary" onClick={props.onClose}>{t('common.cancel')}</Button>
          <Button disabled={!usable} onClick={() => props.onSave(title.trim())}>{t('common.save')}</Button>
        </>
      }
    >
      <form
        onSubmit={(event) => {
          event.preventDefault();
          if (usable) props.onSave(title.trim());
        }}
      >
        <Field label={t('chat.projectName')}>
          <input type="text" value={title} maxLength={120} onInput={(event) => setTitle(event.currentTarget.value)} />
        </Field>
      </form>
    </Modal>
  );
}
