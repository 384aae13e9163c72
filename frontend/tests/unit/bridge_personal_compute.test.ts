// The page's one road to personal compute: the servers pane's and the
// workflow pane's actions reach the native command through the same queues
// with the arguments the caller gave, a refusal reaches either pane as the
// native side's own text, and no other module names the command.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { COMPUTE_RUNNING } from '../../src/bridge/personal_compute';
import { CommandError } from '../../src/bridge/native';
import { nativeCompute } from '../../src/panes/servers/compute';
import { nativeWorkflowCalls } from '../../src/panes/workflow/calls';

// A native side whose calls stay open until the test settles them.
function heldNative() {
  const open: { name: string; args: unknown; settle: (refusal?: string) => void }[] = [];
  const invoke = (name: string, args: unknown) =>
    new Promise<unknown>((resolve, reject) => {
      const entry = {
        name,
        args,
        settle: (refusal?: string) => {
          open.splice(open.indexOf(entry), 1);
          if (refusal === undefined) resolve([]);
          else reject(refusal);
        },
      };
      open.push(entry);
    });
  Object.defineProperty(window, 'zelqa', { value: { invoke, listen: vi.fn() }, configurable: true });
  return open;
}

const flush = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
};

afterEach(() => {
  Reflect.deleteProperty(window, 'zelqa');
});

describe('personal compute', () => {
  it('queues both panes together, each call as its caller gave it', async () => {
    const open = heldNative();
    const answers = [
      nativeCompute.jobs('srv-1'),
      nativeWorkflowCalls.operation('srv-1', 'workflow_plans', {}),
      nativeCompute.protect('srv-1', '/data'),
      nativeWorkflowCalls.operation('', 'workflow_catalog', {}),
      nativeCompute.cancel('srv-1', 'job-1'),
      nativeWorkflowCalls.operation('srv-2', 'workflow_result', { id: 'wf-1', offset: 0 }),
    ];
    await flush();
    expect(open.map((entry) => [entry.name, entry.args])).toEqual([
      ['personal_compute', { id: 'srv-1', action: 'jobs', body: {} }],
      ['personal_compute', { id: 'srv-1', action: 'workflow_plans', body: {} }],
      ['personal_compute', { id: 'srv-1', action: 'protected_path_add', body: { path: '/data' } }],
      ['personal_compute', { id: '', action: 'workflow_catalog', body: {} }],
    ]);
    expect(open).toHaveLength(COMPUTE_RUNNING);
    // A slot that frees goes to the next waiting call, whichever pane made it.
    open[1]!.settle();
    await flush();
    expect(open.map((entry) => entry.args)).toContainEqual({ id: 'srv-1', action: 'cancel', body: { id: 'job-1' } });
    expect(open).toHaveLength(COMPUTE_RUNNING);
    for (let round = 0; round < 10 && open.length > 0; round += 1) {
      [...open].forEach((entry) => entry.settle());
      await flush();
    }
    await Promise.all(answers);
    expect(open).toEqual([]);
  });

  it.each([
    ['the servers pane', () => nativeCompute.jobs('srv-1')],
    ['the workflow pane', () => nativeWorkflowCalls.operation('srv-1', 'workflow_plans', {})],
  ])('gives %s a refusal in the native side’s words', async (_pane, call) => {
    const open = heldNative();
    const answer = call();
    await flush();
    open[0]!.settle('无法连接服务器：连接被拒绝');
    await expect(answer).rejects.toEqual(new CommandError('无法连接服务器：连接被拒绝'));
  });

  it('is named by one module only', () => {
    const root = resolve(__dirname, '../../src');
    const files = (folder: string): string[] =>
      readdirSync(folder).flatMap((name) => {
        const path = join(folder, name);
        return statSync(path).isDirectory() ? files(path) : /\.tsx?$/.test(name) ? [path] : [];
      });
    const naming = files(root)
      .map((path) => relative(root, path))
      // The command list generated from the native side names every command.
      .filter((path) => !path.startsWith(join('bridge', 'generated')))
      .filter((path) => /['"`]personal_compute['"`]/.test(readFileSync(join(root, path), 'utf8')));
    expect(naming).toEqual([join('bridge', 'personal_compute.ts')]);
  });
});
