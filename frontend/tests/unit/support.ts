// Moves the fake clock inside act(), letting pending answers and renders run.
import { act } from '@testing-library/preact';
import { vi } from 'vitest';
import type { AppData } from '../../src/app/app_data';
import type { SignedInStatus } from '../../src/bridge/types';

export const tick = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

export const flush = () => tick(0);

// The app's data for a page shown to a signed-in ordinary user `id` at a test hub.
export function signedInAppData(id: string): AppData {
  const status: SignedInStatus = {
    authenticated: true, state: 'authenticated', localAccess: false, hub: 'https://hub.test',
    user: { id, username: 'demo', role: 'user', authorizations: [] }, inviteRequired: false, inviteBound: true,
  };
  return {
    status, appInfo: undefined, settings: undefined, credential: undefined, loadErrors: [], loaded: true,
    saveSettings: () => Promise.reject(new Error('unused')), setCredential: () => undefined, refreshStatus: () => Promise.resolve(),
  };
}
