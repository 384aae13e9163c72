// The texts of the agent's start as the chat view shows them.
import type { DshStatus } from '../../bridge/dsh';
import type { Translate } from '../../i18n';

export interface PhaseText {
  title: string;
  detail: string | undefined;
}

export function phaseText(status: DshStatus | undefined, t: Translate): PhaseText {
  const progress = status?.state === 'starting' ? status.progress : undefined;
  switch (progress?.phase) {
    case 'verifying': {
      const counted = typeof progress.completed === 'number' && typeof progress.total === 'number';
      return {
        title: t('chat.phase.verifying'),
        detail: counted ? t('chat.phase.verifyingCount', { completed: progress.completed!, count: progress.total! }) : undefined,
      };
    }
    case 'preparing':
      return { title: t('chat.phase.preparing'), detail: undefined };
    case 'launching':
      return { title: t('chat.phase.launching'), detail: undefined };
    default:
      return { title: t(status?.state === 'stopped' ? 'chat.phase.stopped' : 'chat.phase.waiting'), detail: undefined };
  }
}
