// The pane's requests to servers, all through one scheduler for the page, so
// that answers are shared across the pane's parts and outlive a visit to
// another pane.
import { sshHosts } from '../../bridge/servers';
import type { ListingBody, Listing, Metrics, ProbeAnswer } from '../../bridge/servers';
import { LISTING_REUSE_MS, METRICS_REUSE_MS, RequestScheduler } from '../../bridge/scheduler';

export interface ServerCalls {
  metrics: (id: string) => Promise<Metrics>;
  files: (id: string, body: ListingBody) => Promise<Listing>;
  test: (id: string, probe: boolean) => Promise<ProbeAnswer>;
  // Drops what is kept of a server once it changed or went.
  forget: (id: string) => void;
}

const serverKey = (id: string) => `${id}\u0000`;

export function scheduledCalls(scheduler: RequestScheduler, native = sshHosts): ServerCalls {
  return {
    metrics: (id) => scheduler.request(() => native.metrics(id), `${serverKey(id)}metrics`, METRICS_REUSE_MS),
    files: (id, body) => {
      // Members in a fixed order, so equal bodies make equal keys.
      const shape = JSON.stringify([body.path, body.offset, body.limit, body.showHidden]);
      return scheduler.request(() => native.files(id, body), `${serverKey(id)}files${shape}`, LISTING_REUSE_MS);
    },
    // Probes and sign-in tests are never shared or reused: each one is the
    // check the user asked for. They still count against the limit.
    test: (id, probe) => scheduler.request(() => native.test(id, probe)),
    forget: (id) => scheduler.forget(serverKey(id)),
  };
}

export const serverCalls: ServerCalls = scheduledCalls(new RequestScheduler());
