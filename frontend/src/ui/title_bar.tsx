// The window's own title bar: the product's name and the three window buttons,
// which act on the main window through the native side.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { windowControl } from '../bridge/api';
import { windowState } from '../bridge/window_state';
import type { WindowState } from '../bridge/window_state';
import { useT } from '../i18n';
import { Icon, Logo } from './icons';

// The maximise button shows the restore glyph while the window is maximised.
export function useMaximized(state: WindowState = windowState): boolean {
  const [maximized, setMaximized] = useState(state.maximized);
  useEffect(() => {
    setMaximized(state.maximized);
    return state.watch(setMaximized);
  }, [state]);
  return maximized;
}

export function TitleBar(props: { children?: ComponentChildren; windowState?: WindowState }) {
  const t = useT();
  const maximized = useMaximized(props.windowState);
  const sizeLabel = t(maximized ? 'frame.restore' : 'frame.maximize');
  const act = (action: 'minimize' | 'maximize' | 'close') => () => {
    // The command answers null whatever happened; nothing to show.
    void windowControl(action).catch(() => undefined);
  };
  return (
    // data-window-drag: the window shell moves the window from here and
    // toggles its size on a double click; the buttons stay the page's.
    <header class="titlebar" data-window-drag onDblClick={(event) => event.target === event.currentTarget && act('maximize')()}>
      <div class="titlebar-brand">
        <Logo size={22} />
        <span class="titlebar-name">Zelqa</span>
      </div>
      <div class="titlebar-middle">{props.children}</div>
      <div class="window-buttons">
        <button type="button" class="window-btn" aria-label={t('frame.minimize')} data-tip={t('frame.minimize')} onClick={act('minimize')}>
          <Icon name="minimize" size={16} />
        </button>
        <button
          type="button"
          class="window-btn"
          data-testid="window-size"
          data-maximized={maximized ? 'true' : 'false'}
          aria-label={sizeLabel}
          data-tip={sizeLabel}
          onClick={act('maximize')}
        >
          <Icon name={maximized ? 'restore' : 'maximize'} size={14} />
        </button>
        <button type="button" class="window-btn window-btn-close" aria-label={t('frame.close')} data-tip={t('frame.close')} onClick={act('close')}>
          <Icon name="close" size={16} />
        </button>
      </div>
    </header>
  );
}
