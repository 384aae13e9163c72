// A server's load: CPU, memory, swap, load average, disks, network and GPU,
// from one snapshot that the native side takes on the server.
import { useEffect, useState } from 'preact/hooks';
import { failureText } from '../../bridge/native';
import type { Metrics } from '../../bridge/servers';
import { useT } from '../../i18n';
import { Button, Notice } from '../../ui/controls';
import { formatBytes, formatClock, formatUptime, parseGpuLines, percentOf } from './format';
import type { ServerCalls } from './requests';

type LoadState = { kind: 'loading' } | { kind: 'failed'; text: string } | { kind: 'shown'; metrics: Metrics };

export function LoadView(props: { id: string; calls: ServerCalls }) {
  const t = useT();
  const [state, setState] = useState<LoadState>({ kind: 'loading' });
  const [round, setRound] = useState(0);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    setBusy(true);
    props.calls.metrics(props.id).then(
      (metrics) => live && setState({ kind: 'shown', metrics }),
      (reason: unknown) => live && setState({ kind: 'failed', text: failureText(reason) }),
    ).finally(() => live && setBusy(false));
    return () => {
      live = false;
    };
  }, [props.id, round]);

  const refresh = (
    <Button kind="secondary" icon="refresh" busy={busy} onClick={() => setRound(round + 1)}>
      {t('servers.load.refresh')}
    </Button>
  );

  if (state.kind === 'loading') {
    return (
      <div class="sv-waiting" data-testid="server-load-loading">
        <span class="spinner" aria-hidden="true" />
        <span>{t('servers.load.loading')}</span>
      </div>
    );
  }
  if (state.kind === 'failed') {
    return (
      <div class="sv-load" data-testid="server-load">
        <Notice kind="error" testId="server-load-error">
          {state.text}
        </Notice>
        <div class="sv-load-actions">{refresh}</div>
      </div>
    );
  }
  const m = state.metrics;
  const gpus = parseGpuLines(m.gpu);
  const cores =
    m.logicalCores === null
      ? ''
      : m.physicalCores === null
        ? t('servers.load.threads', { count: m.logicalCores })
        : t('servers.load.cores', { threads: t('servers.load.threads', { count: m.logicalCores }), count: m.physicalCores });
  return (
    <div class="sv-load" data-testid="server-load">
      <div class="sv-load-head">
        <div class="sv-load-system selectable">
          <span class="sv-load-hostname">{m.hostname}</span>
          <span class="sv-load-facts">{[m.system, m.architecture].filter(Boolean).join(' · ')}</span>
        </div>
        <span class="sv-load-time">{t('servers.load.sampled', { time: formatClock(m.sampledAt) })}</span>
        {refresh}
      </div>
      <div class="sv-tiles">
        <Tile
          label={t('servers.load.cpu')}
          value={m.cpuPercent === null ? '—' : `${m.cpuPercent.toFixed(1)}%`}
          percent={m.cpuPercent ?? 0}
          detail={m.cpuPercent === null ? t('servers.load.cpuIdle') : cores}
          title={m.cpuModel}
          testId="load-cpu"
        />
        <Tile
          label={t('servers.load.memory')}
          value={`${percentOf(m.memoryUsed, m.memoryTotal).toFixed(0)}%`}
          percent={percentOf(m.memoryUsed, m.memoryTotal)}
          detail={t('servers.load.usedOf', { used: formatBytes(m.memoryUsed), total: formatBytes(m.memoryTotal) })}
          testId="load-memory"
        />
        <Tile
          label={t('servers.load.swap')}
          value={m.swapTotal > 0 ? `${percentOf(m.swapUsed, m.swapTotal).toFixed(0)}%` : t('servers.load.noSwap')}
          percent={percentOf(m.swapUsed, m.swapTotal)}
          detail={m.swapTotal > 0 ? t('servers.load.usedOf', { used: formatBytes(m.swapUsed), total: formatBytes(m.swapTotal) }) : ''}
          testId="load-swap"
        />
        <Tile
          label={t('servers.load.load')}
          value={m.load.map((value) => value.toFixed(2)).join(' ')}
          detail={`${t('servers.load.loadDetail')} · ${t('servers.load.uptime', { time: formatUptime(m.uptimeSeconds, t) })}`}
          testId="load-average"
        />
      </div>
      {m.cpuModel ? <div class="sv-cpu-model selectable">{m.cpuModel}</div> : null}
      <section class="sv-load-section" data-testid="load-disks">
        <h4 class="sv-section-title">{t('servers.load.disks')}</h4>
        <ul class="sv-disks">
          {m.disks.map((disk) => (
            <li class="sv-disk" key={disk.mount}>
              <span class="sv-disk-mount st-mono selectable" data-tip={disk.mount}>
                {disk.mount}
              </span>
              <Bar percent={percentOf(disk.used, disk.total)} />
              <span class="sv-disk-numbers">
                {t('servers.load.usedOf', { used: formatBytes(disk.used), total: formatBytes(disk.total) })}
              </span>
              <span class="sv-disk-free">{t('servers.load.free', { free: formatBytes(disk.free) })}</span>
            </li>
          ))}
        </ul>
      </section>
      <div class="sv-load-pair">
        <section class="sv-load-section" data-testid="load-network">
          <h4 class="sv-section-title">{t('servers.load.network')}</h4>
          <table class="sv-table">
            <thead>
              <tr>
                <th>{t('servers.load.interface')}</th>
                <th class="sv-num">{t('servers.load.received')}</th>
                <th class="sv-num">{t('servers.load.sent')}</th>
              </tr>
            </thead>
            <tbody>
              {m.network.map((net) => (
                <tr key={net.name}>
                  <td class="st-mono">{net.name}</td>
                  <td class="sv-num">{formatBytes(net.received)}</td>
                  <td class="sv-num">{formatBytes(net.sent)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </section>
        <section class="sv-load-section" data-testid="load-gpu">
          <h4 class="sv-section-title">{t('servers.load.gpu')}</h4>
          {gpus.length === 0 ? (
            <div class="sv-quiet">{t('servers.load.noGpu')}</div>
          ) : (
            <ul class="sv-gpus">
              {gpus.map((gpu, index) => (
                <li class="sv-gpu" key={`${index}:${gpu.name}`}>
                  <div class="sv-gpu-name">{gpu.name}</div>
                  <Bar percent={gpu.utilization ?? 0} />
                  <div class="sv-gpu-facts">
                    {gpu.utilization !== null ? <span>{t('servers.load.gpuUse', { value: gpu.utilization })}</span> : null}
                    {gpu.memoryTotal !== null && gpu.memoryUsed !== null ? (
                      <span>
                        {t('servers.load.gpuMemory', {
                          used: formatBytes(gpu.memoryUsed * 1024 * 1024),
                          total: formatBytes(gpu.memoryTotal * 1024 * 1024),
                        })}
                      </span>
                    ) : null}
                    {gpu.temperature !== null ? <span>{t('servers.load.gpuTemp', { value: gpu.temperature })}</span> : null}
                  </div>
                </li>
              ))}
            </ul>
          )}
        </section>
      </div>
    </div>
  );
}

function Bar(props: { percent: number }) {
  const percent = Math.max(0, Math.min(100, props.percent));
  const level = percent >= 90 ? ' is-high' : percent >= 70 ? ' is-raised' : '';
  return (
    <span class={`sv-bar${level}`} role="presentation">
      <span class="sv-bar-fill" style={{ width: `${percent}%` }} />
    </span>
  );
}

function Tile(props: { label: string; value: string; percent?: number; detail: string; title?: string; testId: string }) {
  return (
    <div class="sv-tile" data-testid={props.testId} data-tip={props.title}>
      <div class="sv-tile-label">{props.label}</div>
      <div class="sv-tile-value">{props.value}</div>
      {props.percent !== undefined ? <Bar percent={props.percent} /> : <span class="sv-bar sv-bar-none" />}
      <div class="sv-tile-detail">{props.detail}</div>
    </div>
  );
}
