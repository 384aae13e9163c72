// The agent's pending deletions and overwrites on a server, each waiting for
// the user: what it would delete or overwrite is shown plainly, and the user
// allows it (after one more question) or refuses it.
import { useEffect, useState } from 'preact/hooks';
import { failureText } from '../../bridge/native';
import { useNativeText, useT } from '../../i18n';
import { ConfirmDialog } from '../../ui/confirm_dialog';
import { Button, Notice } from '../../ui/controls';
import { Icon } from '../../ui/icons';
import type { ComputeCalls, DeleteRequest, TextPage, WriteRequest } from './compute';
import { formatBytes, formatModified } from './format';
import { setPending } from './pending';
import { PolledList } from './PolledList';
import { usePolled } from './polled';
import { WrappedPath } from '../../ui/path_text';

export const REQUESTS_POLL_MS = 10_000;

type Pending = { kind: 'delete'; request: DeleteRequest } | { kind: 'write'; request: WriteRequest };

const pendingId = (pending: Pending) => `${pending.kind}:${pending.request.id}`;

export function RequestsView(props: { id: string; calls: ComputeCalls }) {
  const t = useT();
  const native = useNativeText();
  const { id, calls } = props;
  const polled = usePolled<Pending[]>(
    async () => {
      const [deletions, writes] = await Promise.all([calls.deleteRequests(id), calls.writeRequests(id)]);
      const all: Pending[] = [
        ...deletions.map((request) => ({ kind: 'delete' as const, request })),
        ...writes.map((request) => ({ kind: 'write' as const, request })),
      ];
      return all.sort((a, b) => (b.request.created ?? 0) - (a.request.created ?? 0));
    },
    id,
    REQUESTS_POLL_MS,
  );
  const [asking, setAsking] = useState<Pending | undefined>(undefined);
  const [working, setWorking] = useState<string | undefined>(undefined);
  const [failed, setFailed] = useState<{ key: string; text: string } | undefined>(undefined);
  const [done, setDone] = useState<string | undefined>(undefined);

  const decide = async (pending: Pending, accept: boolean) => {
    setAsking(undefined);
    setWorking(pendingId(pending));
    setFailed(undefined);
    setDone(undefined);
    try {
      if (pending.kind === 'delete') await calls.decideDelete(id, pending.request, accept);
      else await calls.decideWrite(id, pending.request, accept);
      setDone(t(accept ? 'compute.requests.accepted' : 'compute.requests.rejected'));
    } catch (reason) {
      setFailed({ key: pendingId(pending), text: failureText(reason) });
    } finally {
      setWorking(undefined);
      await polled.reload();
    }
  };

  const list = polled.value;
  useEffect(() => {
    if (list) setPending(id, list.length);
  }, [id, list]);
  return (
    <div class="cp-view" data-testid="requests-view">
      <div class="cp-view-head">
        <div class="cp-view-title">
          <h4 class="sv-section-title">{t('compute.requests.title')}</h4>
          <p class="cp-view-text">{t('compute.requests.text')}</p>
        </div>
        <Button kind="secondary" icon="refresh" busy={polled.loading && list !== undefined} onClick={() => void polled.reload()}>
          {t('compute.refresh')}
        </Button>
      </div>
      {done ? (
        <Notice kind="success" testId="requests-done">
          {done}
        </Notice>
      ) : null}
      <PolledList polled={polled} name="requests" icon="check" empty={t('compute.requests.empty')} emptyHint={t('compute.requests.emptyHint')}>
        {(list) => (
          <ul class="cp-requests">
            {list.map((pending) => {
              const key = pendingId(pending);
              const busy = working === key;
              return (
                <li class={`cp-request is-${pending.kind}`} key={key} data-testid="pending-request" data-kind={pending.kind} data-id={pending.request.id}>
                  <div class="cp-request-head">
                    <span class={`cp-request-icon is-${pending.kind}`} aria-hidden="true">
                      <Icon name={pending.kind === 'delete' ? 'trash' : 'pencil'} size={16} />
                    </span>
                    <span class="cp-request-kind">{t(pending.kind === 'delete' ? 'compute.requests.delete' : 'compute.requests.write')}</span>
                    {pending.request.created ? (
                      <span class="cp-quiet">{t('compute.requests.created', { time: formatModified(pending.request.created) })}</span>
                    ) : null}
                  </div>
                  {pending.kind === 'delete' ? <DeleteFacts request={pending.request} /> : <WriteFacts request={pending.request} id={id} calls={calls} />}
                  {pending.kind === 'delete' && (pending.request.warnings ?? []).length > 0 ? (
                    <ul class="cp-warnings">
                      {(pending.request.warnings ?? []).map((warning) => (
                        <li key={warning}>
                          <Icon name="alert" size={14} />
                          <span>{native(warning)}</span>
                        </li>
                      ))}
                    </ul>
                  ) : null}
                  {failed?.key === key ? (
                    <Notice kind="error" testId="request-error">
                      {failed.text}
                    </Notice>
                  ) : null}
                  <div class="cp-request-actions">
                    <Button kind="secondary" disabled={working !== undefined} busy={busy} onClick={() => void decide(pending, false)}>
                      {t('compute.requests.reject')}
                    </Button>
                    <Button kind="danger" icon={pending.kind === 'delete' ? 'trash' : 'pencil'} disabled={working !== undefined} onClick={() => setAsking(pending)}>
                      {t(pending.kind === 'delete' ? 'compute.requests.acceptDelete' : 'compute.requests.acceptWrite')}
                    </Button>
                  </div>
                </li>
              );
            })}
          </ul>
        )}
      </PolledList>
      {asking ? (
        <ConfirmDialog
          wide
          title={t(asking.kind === 'delete' ? 'compute.requests.deleteTitle' : 'compute.requests.writeTitle')}
          testId="request-confirm"
          no={t('common.cancel')}
          yes={t(asking.kind === 'delete' ? 'compute.requests.acceptDelete' : 'compute.requests.acceptWrite')}
          yesKind="danger"
          onAnswer={(yes) => (yes ? void decide(asking, true) : setAsking(undefined))}
        >
          <p>{t(asking.kind === 'delete' ? 'compute.requests.deleteBody' : 'compute.requests.writeBody')}</p>
          {asking.kind === 'delete' ? <DeleteFacts request={asking.request} /> : <WriteFacts request={asking.request} preview={false} />}
        </ConfirmDialog>
      ) : null}
    </div>
  );
}

function DeleteFacts(props: { request: DeleteRequest }) {
  const t = useT();
  const { request } = props;
  const snapshot = request.snapshot ?? {};
  return (
    <div class="cp-facts">
      <ul class="cp-paths" data-testid="request-paths">
        {request.paths.map((path) => (
          <li class="st-mono" key={path}>
            <WrappedPath path={path} />
          </li>
        ))}
      </ul>
      {snapshot.entries !== undefined ? (
        <span class="cp-quiet" data-testid="request-size">
          {t('compute.requests.entries', { count: snapshot.entries, bytes: formatBytes(snapshot.bytes ?? 0) })}
        </span>
      ) : null}
    </div>
  );
}

// What an overwrite replaces: the file as it is now, read when the card shows.
function useReplaced(id: string, calls: ComputeCalls | undefined, request: WriteRequest) {
  const [replaced, setReplaced] = useState<{ page: TextPage } | { error: string } | undefined>(undefined);
  const existing = request.previous !== undefined && request.previous !== null && request.source === undefined;
  useEffect(() => {
    if (!calls || !existing) return;
    let live = true;
    calls.readText(id, request.path).then(
      (page) => live && setReplaced({ page }),
      (reason: unknown) => live && setReplaced({ error: failureText(reason) }),
    );
    return () => {
      live = false;
    };
  }, [id, request.id, existing]);
  return { existing, replaced };
}

function WriteFacts(props: { request: WriteRequest; preview?: boolean; id?: string; calls?: ComputeCalls }) {
  const t = useT();
  const { request } = props;
  const { existing, replaced } = useReplaced(props.id ?? '', props.calls, request);
  return (
    <div class="cp-facts">
      <ul class="cp-paths" data-testid="request-paths">
        <li class="st-mono">
          <WrappedPath path={request.path} />
        </li>
      </ul>
      {request.source ? (
        <span class="cp-quiet">
          {t('compute.requests.copyFrom')} <WrappedPath class="st-mono" path={request.source} />
        </span>
      ) : null}
      {request.proposedBytes !== undefined ? (
        <span class="cp-quiet">{t('compute.requests.proposed', { bytes: formatBytes(request.proposedBytes) })}</span>
      ) : null}
      {props.preview !== false && request.preview !== undefined ? (
        <div class={existing && props.calls ? 'cp-compare' : undefined}>
          {existing && props.calls ? (
            <section class="cp-compare-side" data-testid="request-replaced">
              <h6 class="cp-compare-title">{t('compute.requests.replaced')}</h6>
              {replaced === undefined ? (
                <span class="cp-quiet">{t('compute.loading')}</span>
              ) : 'error' in replaced ? (
                <Notice kind="error">{replaced.error}</Notice>
              ) : (
                <>
                  <pre class="cp-pre selectable">{replaced.page.text}</pre>
                  {replaced.page.nextOffset !== null ? (
                    <span class="cp-quiet">{t('compute.requests.replacedCut', { bytes: formatBytes(replaced.page.size) })}</span>
                  ) : null}
                </>
              )}
            </section>
          ) : null}
          <section class="cp-compare-side">
            <h6 class="cp-compare-title">{existing && props.calls ? t('compute.requests.newContent') : t('compute.requests.preview')}</h6>
            <pre class="cp-pre selectable" data-testid="request-preview">
              {request.preview}
            </pre>
          </section>
        </div>
      ) : null}
    </div>
  );
}
