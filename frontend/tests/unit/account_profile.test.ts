// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  authorizationsOf,
  avatarSource,
  hasPassword,
  passwordPatch,
  phoneOf,
  profileFromUser,
  wechatBound,
} from '../../src/panes/account/profile';
import { maskPhone } from '../../src/app/phone';
import { encodeWithinBudget, scaledSize } from '../../src/panes/account/avatar_image';
import type { Profile } from '../../src/bridge/types';

const base: Profile = {
  id: 'u1',
  username: 'demo',
  role: 'user',
  authorizations: ['qa'],
  phone: null,
  has_password: null,
  avatar: null,
  wechat_bound: null,
};

describe('maskPhone', () => {
  // Only the first three and last four digits of a number stay readable.
  it.each([
    ['13812345678', '138****5678'],
    [' 13812345678 ', '138****5678'],
    ['+8613812345678', '138****5678'],
    ['138-1234-5678', '138****5678'],
    ['8613812345678', '138****5678'],
    ['+14155550123', '+14****0123'],
    ['5550123', '5****23'],
    ['12345', '1****5'],
    ['1234', '****'],
  ])('%s -> %s', (phone, masked) => {
    expect(maskPhone(phone)).toBe(masked);
  });
});

describe('profile fields of any JSON', () => {
  // Phone counts only as a non-blank text; WeChat as bound only for JSON true; the
  // password as missing only for JSON false.
  it('reads phone, has_password and wechat_bound strictly', () => {
    const cases: [Partial<Profile>, string | undefined, boolean, boolean][] = [
      [{ phone: '13812345678', has_password: true, wechat_bound: true }, '13812345678', true, true],
      [{ phone: 13812345678, has_password: 'true', wechat_bound: 1 }, undefined, true, false],
      [{ phone: '   ', has_password: false, wechat_bound: false }, undefined, false, false],
      [{ phone: null, has_password: null, wechat_bound: null }, undefined, true, false],
      [{ phone: { number: '138' }, has_password: {}, wechat_bound: 'yes' }, undefined, true, false],
    ];
    for (const [patch, phone, password, wechat] of cases) {
      const profile = { ...base, ...patch };
      expect(phoneOf(profile), JSON.stringify(patch)).toBe(phone);
      expect(hasPassword(profile), JSON.stringify(patch)).toBe(password);
      expect(wechatBound(profile), JSON.stringify(patch)).toBe(wechat);
    }
  });

  // The status user stands in for the profile with nothing known about bindings.
  it('builds a stand-in profile from the status user', () => {
    const profile = profileFromUser({ id: 'u1', username: 'demo', role: 'admin', authorizations: [] });
    expect(profile).toEqual({ ...base, role: 'admin', authorizations: [] });
    expect(hasPassword(profile)).toBe(true);
  });

  // Tags show only real names even when the list holds other values.
  it('keeps only non-blank text authorizations', () => {
    expect(authorizationsOf({ ...base, authorizations: ['qa', '', 3, null, 'agent'] as unknown as string[] })).toEqual([
      'qa',
      'agent',
    ]);
    expect(authorizationsOf({ ...base, authorizations: null as unknown as string[] })).toEqual([]);
  });
});

describe('avatarSource', () => {
  // Web addresses and inline images are pictures; anything else gives the initial.
  it.each([
    ['https://cdn.example.org/a.png', { kind: 'image', src: 'https://cdn.example.org/a.png' }],
    ['HTTP://cdn.example.org/a.png', { kind: 'image', src: 'http://cdn.example.org/a.png' }],
    ['data:image/png;base64,iVBORw0KGgo=', { kind: 'image', src: 'data:image/png;base64,iVBORw0KGgo=' }],
    ['data:image/svg+xml,<svg/>', { kind: 'image', src: 'data:image/svg+xml,<svg/>' }],
    ['data:text/html,<script>alert(1)</script>', { kind: 'initial', initial: 'D' }],
    ['javascript:alert(1)', { kind: 'initial', initial: 'D' }],
    ['/home/demo/me.png', { kind: 'initial', initial: 'D' }],
    ['https://', { kind: 'initial', initial: 'D' }],
    ['', { kind: 'initial', initial: 'D' }],
    [null, { kind: 'initial', initial: 'D' }],
    [42, { kind: 'initial', initial: 'D' }],
    [{ url: 'https://x.org/a.png' }, { kind: 'initial', initial: 'D' }],
  ])('%s', (avatar, expected) => {
    expect(avatarSource(avatar, 'demo')).toEqual(expected);
  });

  // The initial is the first whole character, also outside the basic plane.
  it('takes the first character of the user name', () => {
    expect(avatarSource(null, '  李伟')).toEqual({ kind: 'initial', initial: '李' });
    expect(avatarSource(null, '𠀀abc')).toEqual({ kind: 'initial', initial: '𠀀' });
    expect(avatarSource(null, '')).toEqual({ kind: 'initial', initial: '?' });
  });
});

describe('passwordPatch', () => {
  // With a password on the account both passwords go; without one only the new one.
  it('builds the change for accounts with and without a password', () => {
    expect(passwordPatch({ oldPassword: 'old', newPassword: ' new ', repeat: ' new ' }, true)).toEqual({
      ok: true,
      patch: { old_password: 'old', new_password: ' new ' },
    });
    expect(passwordPatch({ oldPassword: 'typed anyway', newPassword: 'n1', repeat: 'n1' }, false)).toEqual({
      ok: true,
      patch: { new_password: 'n1' },
    });
  });

  // Missing fields and a mistyped repeat are caught before anything is sent.
  it('refuses incomplete or differing input', () => {
    expect(passwordPatch({ oldPassword: '', newPassword: 'n', repeat: 'n' }, true)).toEqual({
      ok: false,
      field: 'old',
      reason: 'old_missing',
    });
    expect(passwordPatch({ oldPassword: '', newPassword: '', repeat: '' }, false)).toEqual({
      ok: false,
      field: 'new',
      reason: 'new_missing',
    });
    expect(passwordPatch({ oldPassword: 'o', newPassword: 'abc', repeat: 'abd' }, true)).toEqual({
      ok: false,
      field: 'repeat',
      reason: 'mismatch',
    });
  });
});

describe('scaledSize', () => {
  // The longer side becomes at most 128, the ratio stays, small pictures keep their size.
  it.each([
    [1024, 768, { width: 128, height: 96 }],
    [768, 1024, { width: 96, height: 128 }],
    [128, 128, { width: 128, height: 128 }],
    [64, 40, { width: 64, height: 40 }],
    [4000, 10, { width: 128, height: 1 }],
    [10, 4000, { width: 1, height: 128 }],
    [129, 129, { width: 128, height: 128 }],
    [0, 100, { width: 0, height: 0 }],
    [Number.NaN, 100, { width: 0, height: 0 }],
  ])('%d x %d', (width, height, expected) => {
    expect(scaledSize(width, height)).toEqual(expected);
  });
});

describe('encodeWithinBudget', () => {
  // A small PNG is kept; a large one falls back to JPEG, lowering quality until it fits.
  it('prefers PNG and falls back to JPEG of falling quality', () => {
    const sizes: Record<string, number> = { 'image/png:': 90_000, 'image/jpeg:0.88': 70_000, 'image/jpeg:0.72': 40_000 };
    const asked: string[] = [];
    const result = encodeWithinBudget((type, quality) => {
      const key = `${type}:${quality ?? ''}`;
      asked.push(key);
      const prefix = `data:${type};base64,`;
      return prefix + 'A'.repeat((sizes[key] ?? 10) - prefix.length);
    }, 60_000);
    expect(asked).toEqual(['image/png:', 'image/jpeg:0.88', 'image/jpeg:0.72']);
    expect(result?.startsWith('data:image/jpeg;base64,')).toBe(true);
    expect(result?.length).toBe(40_000);
    expect(encodeWithinBudget((type) => `data:${type};base64,AAAA`)).toBe('data:image/png;base64,AAAA');
  });

  // A canvas that makes no image, or nothing small enough, gives no avatar.
  it('answers nothing when no encoding fits', () => {
    expect(encodeWithinBudget(() => 'data:,')).toBeUndefined();
    expect(encodeWithinBudget((type) => `data:${type};base64,${'A'.repeat(100)}`, 50)).toBeUndefined();
  });
});
