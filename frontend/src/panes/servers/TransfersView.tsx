// The transfers from or to a server, read every three seconds: each one's
// state and progress, a way to continue those that stopped, and a notice
// when one that was under way finishes or fails.
import { useRef, useState } from 'preact/hooks';
import { failureText } from '../../bridge/native';
import type { Host } from '../../bridge/servers';
import { useNativeText, useT } from '../../i18n';
import type { Translate } from '../../i18n';
import { Button, Notice } from '../../ui/controls';
import { Icon } from '../../ui/icons';
import type { ComputeCalls, TransferRecord } from './compute';
import { formatBytes, formatModified, percentOf } from './format';
import { PolledList } from './PolledList';
import { usePolled } from './polled';
import { WrappedPath } from '../../ui/path_text';

export const TRANSFERS_POLL_MS = 3_000;
// The states a transfer can be continued from.
export const RESUMABLE = new Set(['failed', 'interrupted', 'preparing', 'verifying']);
const SETTLED = new Set(['complete', 'failed']);
const KNOWN = ['preparing', 'running', 'verifying', 'complete', 'failed', 'interrupted'];

// The transfers whose source or target is the server.
export function transfersOf(all: TransferRecord[], id: string): TransferRecord[] {
  return all.filter((record) => record.source === id || record.target === id);
}

// The transfers that reached "complete" or "failed" since `before` was read
// while they were still under way.
export function settledSince(before: TransferRecord[] | undefined, now: TransferRecord[]): TransferRecord[] {
  if (!before) return [];
  const earlier = new Map(before.map((record) => [record.id, record.state]));
  return now.filter((record) => {
    const was = earlier.get(record.id);
    return was !== undefined && !SETTLED.has(was) && SETTLED.has(record.state) && was !== record.state;
  });
}

function ends(record: TransferRecord, hosts: Host[], t: Translate) {
  const name = (id: string | null) =>
    id === null ? t('compute.transfers.desktop') : (hosts.find((host) => host.id === id)?.name ?? t('compute.transfers.unknownServer'));
  return { from: name(record.source), to: name(record.target) };
}

export function TransfersView(props: { id: string; hosts: Host[]; calls: ComputeCalls }) {
  const t = useT();
  const native = useNativeText();
  const { id, calls, hosts } = props;
  const previous = useRef<TransferRecord[] | undefined>(undefined);
  const [notices, setNotices] = useState<{ id: string; kind: 'success' | 'error'; text: string }[]>([]);
  const polled = usePolled<TransferRecord[]>(
    async () => {
      const mine = transfersOf(await calls.transfers(), id);
      const settled = settledSince(previous.current, mine);
      previous.current = mine;
      if (settled.length > 0) {
        setNotices((shown) => [
          ...settled.map((record) => ({
            id: record.id,
            kind: record.state === 'complete' ? ('success' as const) : ('error' as const),
            text: t(record.state === 'complete' ? 'compute.transfers.finished' : 'compute.transfers.failed', ends(record, hosts, t)),
          })),
          ...shown.filter((notice) => !settled.some((record) => record.id === notice.id)),
        ]);
      }
      return mine;
    },
    id,
    TRANSFERS_POLL_MS,
  );
  const [resuming, setResuming] = useState<Set<string>>(new Set());
  const [failed, setFailed] = useState<Record<string, string>>({});

  const resume = async (record: TransferRecord) => {
    setResuming((set) => new Set(set).add(record.id));
    setFailed(({ [record.id]: _, ...rest }) => rest);
    try {
      await calls.resume(record.id);
    } catch (reason) {
      setFailed((all) => ({ ...all, [record.id]: failureText(reason) }));
    } finally {
      setResuming((set) => {
        const next = new Set(set);
        next.delete(record.id);
        return next;
      });
      await polled.reload();
    }
  };

  return (
    <div class="cp-view" data-testid="transfers-view">
      <div class="cp-view-head">
        <div class="cp-view-title">
          <h4 class="sv-section-title">{t('compute.transfers.title')}</h4>
          <p class="cp-view-text">{t('compute.transfers.text')}</p>
        </div>
      </div>
      {notices.map((notice) => (
        <Notice key={notice.id} kind={notice.kind} testId="transfer-notice">
          {notice.text}
        </Notice>
      ))}
      <PolledList polled={polled} name="transfers" icon="share" empty={t('compute.transfers.empty')} emptyHint={t('compute.transfers.emptyHint')}>
        {(list) => (
          <ul class="cp-list" data-testid="transfer-list">
            {list.map((record) => {
              const { from, to } = ends(record, hosts, t);
              const progress = record.progress ?? {};
              const total = progress.total ?? record.bytes ?? 0;
              const done = record.state === 'complete' ? total : (progress.bytes ?? 0);
              const showBar = record.state !== 'complete' && (progress.total !== undefined || progress.bytes !== undefined);
              const busy = resuming.has(record.id);
              return (
                <li class="cp-item cp-transfer" key={record.id} data-testid="transfer-row" data-id={record.id} data-state={record.state}>
                  <div class="cp-item-main">
                    <span class={`cp-item-icon is-${record.state}`} aria-hidden="true">
                      {record.state === 'running' || busy ? <span class="spinner" /> : <Icon name={record.target === null ? 'home' : 'server'} size={15} />}
                    </span>
                    <div class="cp-item-text">
                      <span class="cp-item-title" data-testid="transfer-ends">
                        {from} → {to}
                      </span>
                      <span class="cp-quiet">
                        {record.created ? formatModified(record.created) : ''}
                        {total ? ` · ${t('compute.transfers.size', { bytes: formatBytes(total) })}` : ''}
                      </span>
                    </div>
                    <span class={`st-badge cp-badge is-${record.state}`} data-testid="transfer-state">
                      {KNOWN.includes(record.state) ? t(`compute.transfers.state.${record.state}`) : record.state}
                    </span>
                    {RESUMABLE.has(record.state) ? (
                      <Button kind="secondary" icon="refresh" busy={busy} onClick={() => void resume(record)}>
                        {t('compute.transfers.resume')}
                      </Button>
                    ) : null}
                  </div>
                  {showBar ? (
                    <div class="cp-progress" data-testid="transfer-progress">
                      <span class="sv-bar">
                        <span class="sv-bar-fill" style={{ width: `${percentOf(done, total)}%` }} />
                      </span>
                      <span class="cp-quiet">
                        {progress.count !== undefined ? `${t('compute.transfers.files', { completed: progress.completed ?? 0, count: progress.count })} · ` : ''}
                        {t('compute.transfers.bytes', { done: formatBytes(done), total: formatBytes(total) })}
                      </span>
                      {progress.detail ? <span class="cp-quiet cp-progress-detail">{native(progress.detail)}</span> : null}
                    </div>
                  ) : null}
                  {record.state === 'complete' && record.result?.path ? (
                    <div class="cp-quiet cp-result-path">
                      {t('compute.transfers.savedAt')} <WrappedPath class="st-mono" path={record.result.path} testId="transfer-path" />
                    </div>
                  ) : null}
                  {record.state === 'failed' && record.error && !failed[record.id] ? (
                    <Notice kind="error" testId="transfer-error">
                      {record.error}
                    </Notice>
                  ) : null}
                  {failed[record.id] ? (
                    <Notice kind="error" testId="transfer-error">
                      {failed[record.id]!}
                    </Notice>
                  ) : null}
                </li>
              );
            })}
          </ul>
        )}
      </PolledList>
    </div>
  );
}
