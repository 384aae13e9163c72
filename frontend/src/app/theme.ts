// Appearance: "light", "dark", or anything else to follow the system, which is
// watched so that a change there shows at once. It is applied before the
// browser paints what the render made, so no frame shows in the other look.
import { useLayoutEffect } from 'preact/hooks';

const DARK_QUERY = '(prefers-color-scheme: dark)';

export function resolvedTheme(setting: string | undefined, systemDark: boolean): 'light' | 'dark' {
  if (setting === 'light' || setting === 'dark') return setting;
  return systemDark ? 'dark' : 'light';
}

// null leaves the appearance to another part of the page.
export function useTheme(setting: string | undefined | null): void {
  useLayoutEffect(() => {
    if (setting === null) return undefined;
    const media = typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : undefined;
    const apply = () => {
      document.documentElement.dataset.theme = resolvedTheme(setting, media?.matches ?? false);
    };
    apply();
    media?.addEventListener('change', apply);
    return () => media?.removeEventListener('change', apply);
  }, [setting]);
}
