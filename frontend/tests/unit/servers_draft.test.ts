// @vitest-environment node
// What the editor sends and how the pane finds what it saved.
import { describe, expect, it } from 'vitest';
import { draftFromForm, findSaved, formFromHost, newServerForm, portNumber, serverState } from '../../src/panes/servers/draft';
import type { ServerForm } from '../../src/panes/servers/draft';
import type { Host } from '../../src/bridge/servers';
import { hostRecord } from './servers_fixtures';

const host = hostRecord;

const base = { name: 'lab', host: '10.0.0.5', port: 22, username: 'lin' };

describe('the server draft', () => {
  it('starts a new server at port 22 with a password', () => {
    expect(newServerForm()).toMatchObject({ port: '22', auth: 'password', password: '', privateKey: '', passphrase: '' });
  });

  it.each<[string, Partial<ServerForm>, Record<string, unknown>]>([
    ['nothing typed', {}, { ...base, auth: 'password' }],
    ['a password', { password: 'p w' }, { ...base, auth: 'password', password: 'p w' }],
    ['a password of spaces', { password: '  ' }, { ...base, auth: 'password', password: '  ' }],
    ['a key without passphrase', { auth: 'key', privateKey: '-----BEGIN KEY-----\n' }, { ...base, auth: 'key', privateKey: '-----BEGIN KEY-----\n', passphrase: '' }],
    ['a key with passphrase', { auth: 'key', privateKey: 'K', passphrase: 'pp' }, { ...base, auth: 'key', privateKey: 'K', passphrase: 'pp' }],
    ['a passphrase alone', { auth: 'key', passphrase: 'pp' }, { ...base, auth: 'key', passphrase: 'pp' }],
    ['a blank key, which is no key', { auth: 'key', privateKey: ' \n ' }, { ...base, auth: 'key' }],
    ['both credentials', { password: 'p', privateKey: 'K' }, { ...base, auth: 'password', password: 'p', privateKey: 'K', passphrase: '' }],
    ['an edit', { id: 'id-1', name: ' lab ' }, { ...base, name: ' lab ', auth: 'password', id: 'id-1' }],
  ])('sends %s', (_name, fields, draft) => {
    expect(draftFromForm({ ...newServerForm(), name: 'lab', host: '10.0.0.5', username: 'lin', ...fields })).toEqual(draft);
  });

  // A port the native side must refuse goes as 0, which it refuses with its own text.
  it.each([
    ['22', 22],
    [' 2222 ', 2222],
    ['65535', 65535],
    ['65536', 0],
    ['', 0],
    ['22a', 0],
    ['-1', 0],
    ['2.5', 0],
  ])('reads the port %j as %i', (text, port) => {
    expect(portNumber(text)).toBe(port);
  });

  it('edits from the record without any secret', () => {
    const form = formFromHost(host('id-1', { auth: 'key', port: 2200, selected: true }));
    expect(form).toMatchObject({ id: 'id-1', port: '2200', auth: 'key', allowAgent: true, password: '', privateKey: '', passphrase: '' });
  });

  it.each<[string, Host[], Host[], string | undefined, string | undefined]>([
    ['an edit by its id', [host('a'), host('b')], [host('b'), host('a')], 'a', 'a'],
    ['an edit whose id is gone', [host('a')], [host('b')], 'a', undefined],
    ['a new server as the one new id', [host('a')], [host('a'), host('n')], undefined, 'n'],
    ['no new id', [host('a')], [host('a')], undefined, undefined],
    ['two new ids', [host('a')], [host('a'), host('n'), host('m')], undefined, undefined],
  ])('finds %s', (_name, before, answer, id, found) => {
    expect(findSaved(answer, before, id)?.id).toBe(found);
  });

  // A failed connection check outweighs a key confirmed earlier.
  it.each<[Partial<Host>, boolean, string]>([
    [{}, false, 'untrusted'],
    [{ hostKey: 'ssh-ed25519 AAAA', fingerprint: 'SHA256:x' }, false, 'trusted'],
    [{ hostKey: 'ssh-ed25519 AAAA', fingerprint: 'SHA256:x', selected: true }, false, 'selected'],
    [{ hostKey: 'ssh-ed25519 AAAA', fingerprint: 'SHA256:x' }, true, 'failed'],
    [{ hostKey: 'ssh-ed25519 AAAA', fingerprint: 'SHA256:x', selected: true }, true, 'failed'],
    [{}, true, 'failed'],
  ])('names the state of %j (check failed: %s)', (fields, failed, state) => {
    expect(serverState(host('a', fields), failed)).toBe(state);
  });
});
