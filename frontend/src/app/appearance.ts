// The look the native side hands the page before its first paint: the theme
// and language settings the user last had. They hold until the page knows
// the settings themselves: on the sign-in gate (nobody is signed in, so
// there are no settings to read) and while a signed-in frame loads them.

export interface Appearance {
  theme?: string|undefined;
  language?: string|undefined;
}

declare global {
  interface Window {
    __ZELQA_APPEARANCE__?: unknown;
  }
}

function text(value: unknown): string|undefined {
  return typeof value === 'string' ? value : undefined;
}

// Members that are missing or not texts are left out: the system decides.
export function keptAppearance(): Appearance {
  const value = typeof window === 'undefined' ? undefined : window.__ZELQA_APPEARANCE__;
  if (typeof value !== 'object' || value === null) return {};
  const record = value as Record<string, unknown>;
  return {theme: text(record.theme), language: text(record.language)};
}
