// "服务器管理": the user's own SSH servers. The list with each server's state
// and fingerprint, the editor, the host key confirmation, the agent switch and
// removal; beside the list, the chosen server's load and files.
import { useEffect, useRef, useState } from 'preact/hooks';
import { failureText } from '../bridge/native';
import { sshHosts } from '../bridge/servers';
import type { Host } from '../bridge/servers';
import { useT } from '../i18n';
import type { Translate } from '../i18n';
import { ConfirmDialog } from '../ui/confirm_dialog';
import { Button, Card, IconButton, Notice, Switch, Tabs } from '../ui/controls';
import { Icon } from '../ui/icons';
import { PaneHeader } from './settings/common';
import { connectServer, nativeFlowCalls, saveServer, switchAgent, testedServers } from './servers/connect_flow';
import type { FlowCalls, FlowResult, FlowStep, KeyToConfirm, TestedServers } from './servers/connect_flow';
import { formFromHost, newServerForm, serverState } from './servers/draft';
import type { ServerForm } from './servers/draft';
import { FileBrowser } from './servers/FileBrowser';
import { keyType } from './servers/format';
import { LoadView } from './servers/LoadView';
import { serverCalls } from './servers/requests';
import { ServerEditor } from './servers/ServerEditor';
import type { ServerCalls } from './servers/requests';
import { nativeCompute } from './servers/compute';
import type { ComputeCalls } from './servers/compute';
import { ProtectionView } from './servers/ProtectionView';
import { knowHosts, usePending } from './servers/pending';
import { RequestsView } from './servers/RequestsView';
import { SetupView } from './servers/SetupView';
import { TasksView } from './servers/TasksView';
import { TransfersView } from './servers/TransfersView';

type Status =
  | { kind: 'working'; text: string }
  | { kind: 'success' | 'warning' | 'error'; text: string };

interface Confirming {
  key: KeyToConfirm;
  answer: (trusted: boolean) => void;
}

const address = (host: Host) => `${host.username}@${host.host}:${host.port}`;

// The server whose details show when the user has chosen none: the first the
// agent may use, else the first confirmed one, else the first.
function defaultViewed(hosts: Host[]): string | undefined {
  return (hosts.find((host) => host.selected) ?? hosts.find((host) => host.hostKey !== null) ?? hosts[0])?.id;
}

function stepText(step: FlowStep, host: Host | undefined, t: Translate): string {
  return t(`servers.step.${step}`, { name: host?.name ?? '' });
}

// A failure of one server's operation, shown on that server's entry.
interface ServerError {
  id: string;
  text: string;
}

export function ServersPane(props: { flowCalls?: FlowCalls; calls?: ServerCalls; compute?: ComputeCalls; tested?: TestedServers } = {}) {
  const t = useT();
  const flowCalls = props.flowCalls ?? nativeFlowCalls;
  const calls = props.calls ?? serverCalls;
  const compute = props.compute ?? nativeCompute;
  const tested = props.tested ?? testedServers;
  const [hosts, setHosts] = useState<Host[] | undefined>(undefined);
  useEffect(() => {
    if (hosts) knowHosts(hosts);
  }, [hosts]);
  const [listError, setListError] = useState<string | undefined>(undefined);
  const [viewed, setViewed] = useState<string | undefined>(undefined);
  const [status, setStatus] = useState<Status | undefined>(undefined);
  const [serverError, setServerError] = useState<ServerError | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [editor, setEditor] = useState<ServerForm | undefined>(undefined);
  const [editorError, setEditorError] = useState<string | undefined>(undefined);
  const [confirming, setConfirming] = useState<Confirming | undefined>(undefined);
  const [removing, setRemoving] = useState<Host | undefined>(undefined);
  const hostsRef = useRef<Host[]>([]);
  hostsRef.current = hosts ?? [];

  const readList = async () => {
    setListError(undefined);
    try {
      const list = await flowCalls.list();
      setHosts(list);
    } catch (reason) {
      setListError(failureText(reason));
    }
  };

  useEffect(() => {
    void readList();
  }, []);

  // A pending confirmation is answered "no" if the pane goes away.
  const confirmingRef = useRef<Confirming | undefined>(undefined);
  confirmingRef.current = confirming;
  useEffect(() => () => confirmingRef.current?.answer(false), []);

  const hooks = {
    step: (step: FlowStep, host?: Host) => {
      if (step === 'confirming') setStatus(undefined);
      else setStatus({ kind: 'working', text: stepText(step, host, t) });
    },
    list: (list: Host[]) => setHosts(list),
    confirm: (key: KeyToConfirm) =>
      new Promise<boolean>((resolve) => {
        setConfirming({
          key,
          answer: (trusted) => {
            setConfirming(undefined);
            resolve(trusted);
          },
        });
      }),
  };

  const report = (result: FlowResult, wanted: 'test' | 'on' | 'off') => {
    switch (result.kind) {
      case 'done':
        setViewed(result.host.id);
        if (wanted === 'off') setStatus({ kind: 'success', text: t('servers.done.deselected', { name: result.host.name }) });
        else if (result.selected && wanted === 'on')
          setStatus({ kind: 'success', text: t('servers.done.selected', { name: result.host.name }) });
        else setStatus({ kind: 'success', text: t('servers.done.tested', { name: result.host.name }) });
        break;
      case 'cancelled':
        setStatus({ kind: 'warning', text: t('servers.done.cancelled', { name: result.host.name }) });
        break;
      case 'problem':
        setStatus({ kind: 'error', text: t(`servers.problem.${result.problem}`) });
        break;
      case 'failed':
        if (result.host) {
          setStatus(undefined);
          setViewed(result.host.id);
          setServerError({ id: result.host.id, text: result.text });
        } else setStatus({ kind: 'error', text: result.text });
        break;
      case 'unsaved':
        setStatus({ kind: 'error', text: result.text });
        break;
    }
  };

  const run = async (work: () => Promise<FlowResult>, wanted: 'test' | 'on' | 'off') => {
    setBusy(true);
    setStatus(undefined);
    setServerError(undefined);
    try {
      report(await work(), wanted);
    } finally {
      setBusy(false);
    }
  };

  const save = async () => {
    if (!editor) return;
    const form = editor;
    setBusy(true);
    setEditorError(undefined);
    setStatus(undefined);
    setServerError(undefined);
    try {
      const result = await saveServer(
        form,
        hostsRef.current,
        {
          ...hooks,
          // Once saved, the editor gives way to the steps that follow.
          list: (list) => {
            setEditor(undefined);
            hooks.list(list);
          },
        },
        flowCalls,
        tested,
      );
      if (result.kind === 'unsaved') {
        setEditorError(result.text);
        setStatus(undefined);
      } else {
        setEditor(undefined);
        report(result, form.allowAgent ? 'on' : 'test');
      }
    } finally {
      setBusy(false);
    }
  };

  const remove = async (host: Host) => {
    setRemoving(undefined);
    setBusy(true);
    setStatus(undefined);
    setServerError(undefined);
    try {
      const list = await sshHosts.remove(host.id);
      calls.forget(host.id);
      setHosts(list);
      if (viewed === host.id) setViewed(undefined);
      setStatus({ kind: 'success', text: t('servers.done.removed', { name: host.name }) });
    } catch (reason) {
      setServerError({ id: host.id, text: failureText(reason) });
    } finally {
      setBusy(false);
    }
  };

  const list = hosts ?? [];
  const shownId = list.some((host) => host.id === viewed) ? viewed : defaultViewed(list);
  const shownHost = list.find((host) => host.id === shownId);
  const agentCount = list.filter((host) => host.selected).length;

  return (
    <section class="pane pane-wide" data-testid="servers-pane">
      <div class="sv-head">
        <PaneHeader title={t('servers.title')} description={t('servers.description')} />
        {hosts && hosts.length > 0 ? (
          <Button
            icon="plus"
            disabled={busy}
            onClick={() => {
              setEditorError(undefined);
              setEditor(newServerForm());
            }}
          >
            {t('servers.add')}
          </Button>
        ) : null}
      </div>
      {status ? <StatusLine status={status} /> : null}
      {!hosts ? (
        listError ? (
          <div class="sv-list-failed">
            <Notice kind="error" testId="servers-list-error">
              {listError}
            </Notice>
            <Button kind="secondary" icon="refresh" onClick={() => void readList()}>
              {t('servers.retry')}
            </Button>
          </div>
        ) : (
          <div class="sv-waiting" data-testid="servers-loading">
            <span class="spinner" aria-hidden="true" />
            <span>{t('servers.loading')}</span>
          </div>
        )
      ) : hosts.length === 0 ? (
        <Card testId="servers-empty">
          <div class="st-empty">
            <span class="st-empty-icon" aria-hidden="true">
              <Icon name="server" size={22} />
            </span>
            <div class="st-empty-title">{t('servers.empty')}</div>
            <div class="st-empty-text">{t('servers.emptyHint')}</div>
            <Button icon="plus" disabled={busy} onClick={() => setEditor(newServerForm())}>
              {t('servers.add')}
            </Button>
          </div>
        </Card>
      ) : (
        <div class="sv-layout">
          <Card
            title={t('servers.listTitle')}
            description={t('servers.count', { total: list.length, on: agentCount })}
            testId="servers-list"
          >
            <ul class="sv-list">
              {list.map((host) => (
                <ServerRow
                  key={host.id}
                  host={host}
                  failure={tested.failure(host.id)}
                  error={serverError?.id === host.id ? serverError.text : tested.failure(host.id)}
                  viewed={host.id === shownId}
                  busy={busy}
                  onView={() => setViewed(host.id)}
                  onAgent={(on) => void run(() => switchAgent(host, on, hooks, flowCalls, tested), on ? 'on' : 'off')}
                  onEdit={() => {
                    setEditorError(undefined);
                    setEditor(formFromHost(host));
                  }}
                  onRemove={() => setRemoving(host)}
                />
              ))}
            </ul>
          </Card>
          {shownHost ? (
            <ServerDetail
              key={shownHost.id}
              host={shownHost}
              hosts={list}
              busy={busy}
              calls={calls}
              compute={compute}
              onTest={() => void run(() => connectServer(shownHost, false, hooks, flowCalls, tested), 'test')}
            />
          ) : null}
        </div>
      )}
      {editor ? (
        <ServerEditor
          form={editor}
          onForm={(change) => setEditor((current) => (current ? change(current) : current))}
          error={editorError}
          busy={busy}
          onSave={() => void save()}
          onCancel={() => setEditor(undefined)}
        />
      ) : null}
      {confirming ? <FingerprintDialog confirming={confirming} /> : null}
      {removing ? (
        <ConfirmDialog
          title={t('servers.remove.title', { name: removing.name })}
          testId="server-remove"
          no={t('common.cancel')}
          yes={t('servers.remove.confirm')}
          yesKind="danger"
          onAnswer={(yes) => (yes ? void remove(removing) : setRemoving(undefined))}
        >
          <p data-testid="server-remove-question">{t('servers.remove.body')}</p>
        </ConfirmDialog>
      ) : null}
    </section>
  );
}

function StatusLine(props: { status: Status }) {
  const { status } = props;
  if (status.kind === 'working') {
    return (
      <div class="sv-status" role="status" data-testid="servers-status">
        <span class="spinner" aria-hidden="true" />
        <span>{status.text}</span>
      </div>
    );
  }
  return (
    <Notice kind={status.kind} testId="servers-status">
      {status.text}
    </Notice>
  );
}

function ServerRow(props: {
  host: Host;
  // The text of the server's last failed connection check, if it failed.
  failure: string | undefined;
  // The error to show on the entry: the last operation's, else the check's.
  error: string | undefined;
  viewed: boolean;
  busy: boolean;
  onView: () => void;
  onAgent: (on: boolean) => void;
  onEdit: () => void;
  onRemove: () => void;
}) {
  const t = useT();
  const { host } = props;
  const state = serverState(host, props.failure !== undefined);
  const pending = usePending(host.id);
  return (
    <li class={props.viewed ? 'sv-row is-viewed' : 'sv-row'} data-testid="server-row" data-server={host.id} data-state={state}>
      <button type="button" class="sv-row-main" aria-label={t('servers.details', { name: host.name })} aria-current={props.viewed || undefined} onClick={props.onView}>
        <span class={`sv-row-icon is-${state}`} aria-hidden="true">
          <Icon name="server" size={18} />
        </span>
        <span class="sv-row-text">
          <span class="sv-row-title">
            <span class="sv-row-name">{host.name}</span>
            <span class={`st-badge sv-state is-${state}`} data-testid="server-state">
              {t(`servers.state.${state}`)}
            </span>
            {pending > 0 ? (
              <span class="st-badge sv-pending" data-testid="server-pending">
                {t('servers.pending', { count: pending })}
              </span>
            ) : null}
          </span>
          <span class="sv-row-address st-mono" data-testid="server-address">
            {address(host)}
          </span>
          <span class="sv-row-fingerprint st-mono" data-testid="server-fingerprint" data-tip={host.fingerprint ?? undefined}>
            {host.fingerprint ?? t('servers.noFingerprint')}
          </span>
        </span>
      </button>
      {props.error ? (
        <div class="sv-row-error">
          <Notice kind="error" testId="server-error">
            {props.error}
          </Notice>
        </div>
      ) : null}
      <div class="sv-row-actions">
        <Switch checked={host.selected} label={t('servers.agent', { name: host.name })} disabled={props.busy} onChange={props.onAgent} />
        <IconButton icon="pencil" label={t('servers.edit', { name: host.name })} disabled={props.busy} onClick={props.onEdit} />
        <IconButton icon="trash" danger label={t('servers.remove', { name: host.name })} disabled={props.busy} onClick={props.onRemove} />
      </div>
    </li>
  );
}

const DETAIL_TABS = ['load', 'files', 'setup', 'protection', 'requests', 'tasks', 'transfers'] as const;
type DetailTab = (typeof DETAIL_TABS)[number];

function ServerDetail(props: { host: Host; hosts: Host[]; busy: boolean; calls: ServerCalls; compute: ComputeCalls; onTest: () => void }) {
  const t = useT();
  const { host, compute } = props;
  const [tab, setTab] = useState<DetailTab>('load');
  const state = serverState(host);
  const pending = usePending(host.id);
  return (
    <Card testId="server-detail">
      <div class="sv-detail-head">
        <div class="sv-detail-title">
          <h3 class="card-title">{host.name}</h3>
          <span class="sv-detail-address st-mono selectable">{address(host)}</span>
        </div>
        <Button kind="secondary" icon="shield" disabled={props.busy} onClick={props.onTest}>
          {t('servers.test')}
        </Button>
      </div>
      {state === 'untrusted' ? (
        <div class="st-empty sv-untrusted" data-testid="server-untrusted">
          <span class="st-empty-icon" aria-hidden="true">
            <Icon name="shield" size={22} />
          </span>
          <div class="st-empty-title">{t('servers.detail.untrustedTitle')}</div>
          <div class="st-empty-text">{t('servers.detail.untrustedText')}</div>
        </div>
      ) : (
        <>
          <div class="sv-tabs">
            <Tabs<DetailTab>
              label={t('servers.tab.label')}
              value={tab}
              onChange={setTab}
              options={DETAIL_TABS.map((value) => ({
                value,
                label: value === 'requests' && pending > 0 ? `${t('servers.tab.requests')} · ${pending}` : t(`servers.tab.${value}`),
              }))}
            />
          </div>
          {tab === 'load' ? (
            <LoadView id={host.id} calls={props.calls} />
          ) : tab === 'files' ? (
            <FileBrowser id={host.id} calls={props.calls} />
          ) : tab === 'setup' ? (
            <SetupView id={host.id} calls={compute} />
          ) : tab === 'protection' ? (
            <ProtectionView id={host.id} calls={compute} files={props.calls} />
          ) : tab === 'requests' ? (
            <RequestsView id={host.id} calls={compute} />
          ) : tab === 'tasks' ? (
            <TasksView id={host.id} calls={compute} />
          ) : (
            <TransfersView id={host.id} hosts={props.hosts} calls={compute} />
          )}
        </>
      )}
    </Card>
  );
}

function FingerprintDialog(props: { confirming: Confirming }) {
  const t = useT();
  const { key, answer } = props.confirming;
  const changed = key.previous !== null;
  const values = { name: key.host.name, address: address(key.host) };
  return (
    <ConfirmDialog
      wide
      title={t('servers.confirm.title')}
      testId="fingerprint-dialog"
      no={t('common.cancel')}
      yes={t('servers.confirm.trust')}
      yesKind={changed ? 'danger' : 'primary'}
      yesIcon="shield"
      onAnswer={answer}
    >
      {changed ? (
        <Notice kind="warning" testId="fingerprint-changed">
          {t('servers.confirm.changed', values)}
        </Notice>
      ) : (
        <p>{t('servers.confirm.first', values)}</p>
      )}
      <dl class="sv-key-facts">
        <dt>{t('servers.confirm.keyType')}</dt>
        <dd class="st-mono selectable">{keyType(key.hostKey)}</dd>
        <dt>{t('servers.confirm.fingerprint')}</dt>
        <dd class="st-mono selectable sv-fingerprint" data-testid="fingerprint-new">
          {key.fingerprint}
        </dd>
        {changed ? (
          <>
            <dt>{t('servers.confirm.previous')}</dt>
            <dd class="st-mono selectable sv-fingerprint is-old" data-testid="fingerprint-previous">
              {key.previous}
            </dd>
          </>
        ) : null}
      </dl>
    </ConfirmDialog>
  );
}
