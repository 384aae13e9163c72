// First-connection setup of a server: the runtime and the task runner in the
// user's own account. The setup runs on the server by itself; the page starts
// it, follows its progress and offers a retry when it failed or stopped.
import { useState } from 'preact/hooks';
import { failureText } from '../../bridge/native';
import { useNativeText, useT } from '../../i18n';
import { Button, Notice } from '../../ui/controls';
import { Icon } from '../../ui/icons';
import type { ComputeCalls, SetupRecord } from './compute';
import { formatModified } from './format';
import { usePolled } from './polled';

export const SETUP_POLL_MS = 2_000;

// The runner's progress texts of the three stages, in order.
const STAGES = [
  { key: 'folders', detail: '正在创建 Zelqa 专属目录' },
  { key: 'runtime', detail: '正在检查并按需安装基础运行组件' },
  { key: 'conda', detail: '正在配置普通用户 Conda 分析环境' },
] as const;

// The stage the record's progress text names; a running setup that has not
// reported a stage yet is at the first; a stopped one whose text names no
// stage (it holds the error) marks none.
function stageIndex(record: SetupRecord): number {
  if (record.state === 'complete') return STAGES.length;
  const found = STAGES.findIndex((stage) => stage.detail === record.detail);
  return found < 0 && record.state === 'running' ? 0 : found;
}

export function SetupView(props: { id: string; calls: ComputeCalls }) {
  const t = useT();
  const native = useNativeText();
  const { id, calls } = props;
  const [workspace, setWorkspace] = useState<string | undefined>(undefined);
  const [started, setStarted] = useState<SetupRecord | undefined>(undefined);
  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState<string | undefined>(undefined);
  // The first read also makes sure the runner is there and reports the
  // workspace; later reads only ask for the record.
  const polled = usePolled<SetupRecord>(
    async () => {
      if (workspace === undefined) {
        const first = await calls.initialize(id);
        setWorkspace(first.workspace);
        return first.setup;
      }
      return calls.setupStatus(id);
    },
    id,
    SETUP_POLL_MS,
    (record) => (record ?? started)?.state === 'running',
  );
  const record = polled.value ?? started;

  const start = async (retry: boolean) => {
    setStarting(true);
    setStartError(undefined);
    try {
      setStarted(await calls.setupStart(id, retry));
      await polled.reload();
    } catch (reason) {
      setStartError(failureText(reason));
    } finally {
      setStarting(false);
    }
  };

  if (!record) {
    return polled.error ? (
      <div class="cp-view" data-testid="setup-view">
        <Notice kind="error" testId="setup-error">
          {polled.error}
        </Notice>
        <div>
          <Button kind="secondary" icon="refresh" onClick={() => void polled.reload()}>
            {t('compute.refresh')}
          </Button>
        </div>
      </div>
    ) : (
      <div class="sv-waiting" data-testid="setup-loading">
        <span class="spinner" aria-hidden="true" />
        <span>{t('compute.loading')}</span>
      </div>
    );
  }

  const state = record.state;
  const done = stageIndex(record);
  const action =
    state === 'running' ? null : state === 'idle' ? (
      <Button icon="server" busy={starting} onClick={() => void start(false)}>
        {t('compute.setup.start')}
      </Button>
    ) : state === 'complete' ? (
      <Button kind="secondary" icon="refresh" busy={starting} onClick={() => void start(true)}>
        {t('compute.setup.recheck')}
      </Button>
    ) : (
      <Button icon="refresh" busy={starting} onClick={() => void start(true)}>
        {t('compute.setup.retry')}
      </Button>
    );
  return (
    <div class="cp-view" data-testid="setup-view" data-state={state}>
      <div class="cp-view-head">
        <div class="cp-view-title">
          <h4 class="sv-section-title">{t('compute.setup.title')}</h4>
          <p class="cp-view-text">{t('compute.setup.text')}</p>
        </div>
        <span class={`st-badge cp-badge is-${state}`} data-testid="setup-state">
          {t(`compute.setup.state.${state}`)}
        </span>
      </div>
      <ol class="cp-steps" data-testid="setup-steps">
        {STAGES.map((stage, index) => {
          const mark = index < done ? 'done' : index === done && state === 'running' ? 'active' : index === done && (state === 'failed' || state === 'interrupted') ? 'stopped' : 'waiting';
          return (
            <li key={stage.key} class={`cp-step is-${mark}`} data-mark={mark}>
              <span class="cp-step-mark" aria-hidden="true">
                {mark === 'done' ? <Icon name="check" size={14} /> : mark === 'active' ? <span class="spinner" /> : mark === 'stopped' ? <Icon name="alert" size={14} /> : index + 1}
              </span>
              <span class="cp-step-label">{t(`compute.setup.step.${stage.key}`)}</span>
            </li>
          );
        })}
      </ol>
      {record.detail ? (
        <div class={`cp-detail is-${state}`} data-testid="setup-detail" role="status">
          {native(record.detail)}
          {record.updated ? <span class="cp-quiet"> · {t('compute.setup.updated', { time: formatModified(record.updated) })}</span> : null}
        </div>
      ) : null}
      {record.errorDetail && record.errorDetail.trim() !== (record.detail ?? '').trim() ? (
        <details class="cp-tech" data-testid="setup-error-detail">
          <summary>{t('compute.setup.details')}</summary>
          <pre class="cp-pre selectable">{record.errorDetail}</pre>
        </details>
      ) : null}
      {startError ? (
        <Notice kind="error" testId="setup-error">
          {startError}
        </Notice>
      ) : polled.error ? (
        <Notice kind="error" testId="setup-error">
          {polled.error}
        </Notice>
      ) : null}
      <div class="cp-foot">
        {workspace ? (
          <span class="cp-quiet cp-workspace">
            {t('compute.setup.workspace')} <span class="st-mono selectable">{workspace}</span>
          </span>
        ) : (
          <span />
        )}
        {action}
      </div>
    </div>
  );
}
